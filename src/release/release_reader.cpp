#include "release/release_envelope.hpp"

namespace tarnell::release {

Result<Envelope> read_envelope(std::string_view) { return fail("not yet"); }

}  // namespace tarnell::release
#include "release/release_pointer.hpp"
namespace tarnell::release {
Result<Pointer> read_pointer(std::string_view) { return fail("not yet"); }
}
