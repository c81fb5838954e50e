#include "core/json.hpp"

namespace tulor::json {

namespace {
template <class J>
J parse_impl(std::string_view text, bool reject_duplicates) {
  try {
    if (!reject_duplicates) return J::parse(text.begin(), text.end());
    // Track the keys of every open object; the callback sees each key as it is parsed.
    std::vector<std::vector<std::string>> stack;
    std::string dup;
    auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) -> bool {
      (void)depth;
      switch (ev) {
        case J::parse_event_t::object_start: stack.emplace_back(); break;
        case J::parse_event_t::object_end: if (!stack.empty()) stack.pop_back(); break;
        case J::parse_event_t::key: {
          const auto& k = parsed.template get_ref<const std::string&>();
          auto& keys = stack.back();
          for (const auto& seen : keys)
            if (seen == k && dup.empty()) dup = k;
          keys.push_back(k);
          break;
        }
        default: break;
      }
      return true;
    };
    J j = J::parse(text.begin(), text.end(), cb);
    if (!dup.empty()) throw DecodeError("duplicate field `" + dup + "`");
    return j;
  } catch (const typename J::parse_error& e) {
    throw DecodeError(e.what());
  }
}
}  // namespace

Json parse(std::string_view text, bool reject_duplicates) { return parse_impl<Json>(text, reject_duplicates); }
OJson parse_ordered(std::string_view text, bool reject_duplicates) {
  return parse_impl<OJson>(text, reject_duplicates);
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string type_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

}  // namespace tulor::json
