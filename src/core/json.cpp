#include "core/json.hpp"

#include <unordered_set>
#include <vector>

namespace tulor::json {

namespace {

// One pass over the text before the parser sees it: the parser itself recurses per level.
void check_nesting(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > MAX_NESTING)
          throw DecodeError("JSON nested deeper than " + std::to_string(MAX_NESTING) + " levels", i + 1);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
}

template <class J>
J parse_impl(std::string_view text, bool reject_duplicates) {
  check_nesting(text);
  try {
    if (!reject_duplicates) return J::parse(text.begin(), text.end());
    // The keys of every open object, in hash sets so that a message with many keys stays linear.
    std::vector<std::unordered_set<std::string>> open;
    auto cb = [&](int, typename J::parse_event_t ev, J& parsed) -> bool {
      switch (ev) {
        case J::parse_event_t::object_start: open.emplace_back(); break;
        case J::parse_event_t::object_end:
          if (!open.empty()) open.pop_back();
          break;
        case J::parse_event_t::key: {
          const auto& k = parsed.template get_ref<const std::string&>();
          if (!open.empty() && !open.back().insert(k).second) throw DecodeError("duplicate field `" + k + "`");
          break;
        }
        default: break;
      }
      return true;
    };
    return J::parse(text.begin(), text.end(), cb);
  } catch (const typename J::parse_error& e) {
    throw DecodeError(e.what(), e.byte);
  } catch (const typename J::exception& e) {
    // A number beyond the double range ("1e400") and the like: still a decoding failure of ours.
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
