#include "test_media.hpp"
namespace zep { void runTestMedia(Peer&, std::stop_token) {} }
