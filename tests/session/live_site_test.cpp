/*
 * Checks how the configuration decides whether a master account can be used: require_account_site
 * yields a site or an error, master_account_routing a plain yes or no, and standalone mode
 * switches both off.
 */
#include <gtest/gtest.h>

#include "session/live_site.hpp"

namespace tarnell::session {
namespace {

TEST(AccountSite, NeedsAConfiguredMasterAccount) {
  context::Host host;
  host.config.accountUrl = "https://Account.Tarnell.example/path";
  auto site = require_account_site(host);
  ASSERT_TRUE(site) << site.error().full_text();
  // The site's host comes out in lower case, without scheme or path.
  EXPECT_EQ(site->host(), "account.tarnell.example");

  host.config.standalone = true;
  auto standalone = require_account_site(host);
  ASSERT_FALSE(standalone);
  EXPECT_EQ(standalone.error().message, kNoMasterAccount);

  host.config.standalone = false;
  host.config.accountUrl.clear();
  EXPECT_EQ(require_account_site(host).error().message, kNoMasterAccount);

  // A malformed address fails with an error other than the kNoMasterAccount given for standalone
  // mode or an empty address.
  host.config.accountUrl = "not an address";
  auto malformed = require_account_site(host);
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().message, kNoMasterAccount);
}

TEST(AccountSite, RoutingNeedsPersonalRoutingAndTheMasterAccount) {
  context::Host host;
  host.config.accountUrl = "https://a.example/";
  EXPECT_FALSE(master_account_routing(host));
  host.config.personalRouting = true;
  EXPECT_TRUE(master_account_routing(host));
  host.config.standalone = true;
  EXPECT_FALSE(master_account_routing(host));
}

}  // namespace
}  // namespace tarnell::session
