/*
 * Reads a JSON value into a tree by recursion, refusing an object that names a member twice.
 */
#include "account/account_reply.hpp"

#include <set>

namespace tarnell::json {

namespace {

Result<Value> read_strict(Reader& r) {
  switch (r.peek()) {
    case Token::object: {
      TARNELL_TRY(r.begin_object());
      Value object = Value::object();
      // Each object gets its own set, so {"a":{"a":1}} passes and {"a":1,"a":2} fails at the
      // second key.
      std::set<std::string, std::less<>> names;
      std::string_view key;
      while (TARNELL_TRY(r.next_key(key))) {
        std::string name(key);
        if (!names.insert(name).second) return fail(r.error_at_key("duplicate field `" + name + "`"));
        TARNELL_TRY(r.colon());
        object[std::move(name)] = TARNELL_TRY(read_strict(r));
      }
      return object;
    }
    case Token::array: {
      TARNELL_TRY(r.begin_array());
      Value array = Value::array();
      while (TARNELL_TRY(r.next_element())) array.push_back(TARNELL_TRY(read_strict(r)));
      return array;
    }
    default:
      // Scalars and malformed input: the reader's own tree reading and errors.
      return r.read_value();
  }
}

}  // namespace

// When the read fails, the macro returns before the assignment and `out` keeps its former value.
Status Bind<account::StrictValue>::read(Reader& r, account::StrictValue& out) {
  out.value = TARNELL_TRY(read_strict(r));
  return {};
}

}  // namespace tarnell::json
