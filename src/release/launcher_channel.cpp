// The launcher-update channel's reading, its shape rules, its time window and the names of the
// packages it offers.

#include "release/launcher_channel.hpp"

#include <array>
#include <set>

#include "core/paths.hpp"
#include "release/release_envelope.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"

namespace tarnell::json {

// Reads and judges the signed launcher-update channel. The Record tables tell the JSON reader how
// members map to fields; open_signed_channel hands read_channel to the envelope check and then
// runs validate_channel, which applies the version and package-name rules to the interface and the
// applications. The clock is a separate step: an opened channel may be out of date until
// check_channel_freshness accepts it. launcher_package_path expects a validated application, since
// its digest and platform become a file name.
template <>
struct Record<release::Application> {
  static constexpr std::string_view name = "Application";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      required("platform", &release::Application::platform),
      required("version", &release::Application::version),
      required("file", &release::Application::file),
      required("size", &release::Application::size),
      required("sha256", &release::Application::sha256),
      member("minimumVersion", &release::Application::minimumVersion),
      member("windowsSignerSha256", &release::Application::windowsSignerSha256),
  };
};

template <>
struct Record<release::Ui> {
  static constexpr std::string_view name = "Ui";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      required("revision", &release::Ui::revision), required("bridge", &release::Ui::bridge),
      required("minHost", &release::Ui::minHost),   required("maxHost", &release::Ui::maxHost),
      required("file", &release::Ui::file),         required("size", &release::Ui::size),
      required("sha256", &release::Ui::sha256),
  };
};

// The interface is the one member not required, so a channel without a web interface still reads,
// and validate_channel then skips the interface rules.
template <>
struct Record<release::Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      required("format", &release::Channel::format),
      required("purpose", &release::Channel::purpose),
      required("sequence", &release::Channel::sequence),
      required("created", &release::Channel::created),
      required("expires", &release::Channel::expires),
      member("interface", &release::Channel::interface),
      required("applications", &release::Channel::applications),
  };
};

}  // namespace tarnell::json

namespace tarnell::release {
namespace {

struct PlatformEntry {
  std::string_view name;
  // Compared with the end of the offered file name, so the leading dot or dash is part of it;
  // local_package_extension gives its endings without one.
  std::string_view suffix;
};

// The seven platforms of the channel; this edition runs as "linux-x64".
constexpr std::array<PlatformEntry, 7> kPlatforms{{
    {"win-x64", "-Setup.exe"},
    {"win-x86", "-Setup.exe"},
    {"linux-x64", ".tar.gz"},
    {"linux-x64-deb", ".deb"},
    {"linux-x64-rpm", ".rpm"},
    {"linux-x64-arch", ".pkg.tar.zst"},
    {"osx-arm64", ".dmg"},
}};

// The longest version without leading zeros just fits: three parts of 4294967295 and two dots are
// 3 * 10 + 2 = 32 bytes.
constexpr std::size_t kMaxVersionText = 32;

std::unexpected<Error> bad_version() { return fail("Неверная версия приложения"); }
std::unexpected<Error> bad_package() { return fail("Некорректный пакет лаунчера"); }
std::unexpected<Error> bad_channel() { return fail("Некорректный канал Native-лаунчера"); }
std::unexpected<Error> incompatible_interface() { return fail("Несовместимый интерфейс"); }

// No slash is allowed, so a package name that passes cannot hold another folder level.
bool is_package_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_digits(std::string_view part) {
  // An empty part must fail here, or "1..3" would be read as 1.0.3.
  if (part.empty()) return false;
  for (char c : part)
    if (c < '0' || c > '9') return false;
  return true;
}

// A part already known to be digits; checked against the 32-bit range digit by digit.
Result<std::uint32_t> parse_version_part(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value is at most 2^32 - 1 before the next step and the 64-bit
    // product cannot wrap; 4294967296 fails at its last digit.
    if (value > 0xFFFF'FFFFull) return fail("Число в версии слишком велико");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<AppVersion> parse_application_version(std::string_view text) {
  if (text.size() > kMaxVersionText) return bad_version();
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    if (count == parts.size()) return bad_version();
    parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return bad_version();
  // Every part is checked for its form before any is converted, so a malformed text never
  // reports an overflow.
  for (std::string_view part : parts)
    if (!is_digits(part)) return bad_version();
  AppVersion v;
  v.major = TARNELL_TRY(parse_version_part(parts[0]));
  v.minor = TARNELL_TRY(parse_version_part(parts[1]));
  v.patch = TARNELL_TRY(parse_version_part(parts[2]));
  return v;
}

Result<Channel> read_channel(std::string_view text) { return json::parse<Channel>(text); }

std::optional<std::string_view> package_suffix(std::string_view platform) {
  for (const PlatformEntry& entry : kPlatforms)
    if (entry.name == platform) return entry.suffix;
  return std::nullopt;
}

// Goes by the prefix, not by kPlatforms: "win-arm64" counts as Windows here although
// package_suffix does not know it.
bool is_windows_platform(std::string_view platform) { return platform.size() >= 4 && platform.starts_with("win-"); }

std::string_view local_package_extension(std::string_view platform) {
  if (is_windows_platform(platform)) return "exe";
  if (platform == "linux-x64-arch") return "pkg.tar.zst";
  if (platform == "linux-x64-deb") return "deb";
  if (platform == "linux-x64-rpm") return "rpm";
  if (platform == "linux-x64") return "tar.gz";
  // Reached by "osx-arm64" but also by an unknown platform, so the platform must have been
  // validated first.
  return "dmg";
}

Status check_launcher_package_name(std::string_view file, std::uint64_t size, std::string_view sha256,
                                   std::uint64_t max_size, std::string_view suffix) {
  // Splits at the first slash: "1.2.3/Tarnell-Launcher-a.zip" gives the version 1.2.3 and the name
  // after it. A further slash stays in the name and fails the byte check.
  const std::size_t slash = file.find('/');
  if (slash == std::string_view::npos) return bad_package();
  TARNELL_TRY(parse_application_version(file.substr(0, slash)));
  if (file.size() > kMaxPackageFileBytes) return bad_package();
  const std::string_view name = file.substr(slash + 1);
  if (name.size() < kPackageNamePrefix.size() || !name.starts_with(kPackageNamePrefix)) return bad_package();
  for (char c : name)
    if (!is_package_name_byte(c)) return bad_package();
  if (!file.ends_with(suffix)) return bad_package();
  if (!is_lower_hex(sha256, 64)) return bad_package();
  if (size < 1 || size > max_size) return bad_package();
  return {};
}

Status validate_channel(const Channel& c) {
  const UtcTime created = TARNELL_TRY(parse_rfc3339(c.created));
  const UtcTime expires = TARNELL_TRY(parse_rfc3339(c.expires));
  // A lifetime of exactly 93 days passes, but expires equal to created does not. An empty
  // application list is accepted, and the unique-platform rule below holds a valid list to seven
  // entries.
  if (c.format != kChannelFormat || c.purpose != kChannelPurpose || c.sequence == 0 ||
      c.applications.size() > kMaxChannelApplications || !(expires > created) ||
      expires > created.plus_seconds(kMaxChannelLifetimeSeconds))
    return bad_channel();

  if (c.interface) {
    const Ui& ui = *c.interface;
    if (ui.revision == 0 || ui.bridge == 0) return incompatible_interface();
    const AppVersion min_host = TARNELL_TRY(parse_application_version(ui.minHost));
    const AppVersion max_host = TARNELL_TRY(parse_application_version(ui.maxHost));
    // Equal bounds are allowed and tie the interface to one launcher version. Whether the running
    // launcher lies within them is decided by interface_fits_host.
    if (min_host > max_host) return incompatible_interface();
    TARNELL_TRY(check_launcher_package_name(ui.file, ui.size, ui.sha256, kMaxInterfacePackageBytes, kInterfaceSuffix));
  }

  std::set<std::string_view> seen;
  for (const Application& app : c.applications) {
    const auto suffix = package_suffix(app.platform);
    // insert reports false for a platform already seen, so a repeated platform fails just like an
    // unknown one.
    if (!suffix || !seen.insert(app.platform).second) return fail("Неверная платформа");
    const AppVersion version = TARNELL_TRY(parse_application_version(app.version));
    if (app.minimumVersion) {
      const AppVersion minimum = TARNELL_TRY(parse_application_version(*app.minimumVersion));
      if (minimum > version) return fail("Минимальная версия выше версии обновления");
    }
    if (app.windowsSignerSha256 && (!is_windows_platform(app.platform) || !is_lower_hex(*app.windowsSignerSha256, 64)))
      return fail("Неверный сертификат установщика в канале");
    TARNELL_TRY(check_launcher_package_name(app.file, app.size, app.sha256, kMaxLauncherPackageBytes, *suffix));
    // Compares text, not numbers: version "1.2.3" needs a file starting "1.2.3/", and "01.2.3/"
    // fails though both parse alike. The length test keeps the index in range.
    if (app.file.size() <= app.version.size() || !app.file.starts_with(app.version) ||
        app.file[app.version.size()] != '/')
      return fail("Версия пакета не совпадает");
  }
  return {};
}

Status check_channel_freshness(const Channel& c, UtcTime now) {
  // Runs the shape rules again, so a Channel that came from read_channel alone is judged in full
  // here too.
  TARNELL_TRY(validate_channel(c));
  const UtcTime created = TARNELL_TRY(parse_rfc3339(c.created));
  // With now at 12:00:00, a created of 12:10:00 passes and 12:10:01 fails, so a local clock
  // slightly behind does not refuse a new channel.
  if (created > now.plus_seconds(kChannelClockSkewSeconds)) return fail("Канал устарел или выпущен в будущем");
  const UtcTime expires = TARNELL_TRY(parse_rfc3339(c.expires));
  if (!(expires > now)) return fail("Канал устарел или выпущен в будущем");
  return {};
}

Status check_channel_freshness(const Channel& c) { return check_channel_freshness(c, utc_now()); }

Result<Channel> open_signed_channel(std::string_view envelope_text, std::string_view key_pem) {
  Channel channel = TARNELL_TRY(open_signed_document(envelope_text, key_pem, kChannelDocument, read_channel));
  TARNELL_TRY(validate_channel(channel));
  return channel;
}

Result<std::filesystem::path> launcher_package_path(const std::filesystem::path& folder,
                                                    const Application& application) {
  // Named by digest, so packages with different content get different files, and application.file
  // plays no part in the local path. For "linux-x64" the name is the digest followed by ".tar.gz".
  std::string name = application.sha256;
  name += '.';
  name += local_package_extension(application.platform);
  return core::safe_join(folder, name);
}

}  // namespace tarnell::release
