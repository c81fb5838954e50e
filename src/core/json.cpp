#include "core/json.hpp"

#include <unordered_map>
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

// Builds the value from the parser's events, as the library's own builder does, except for how an
// object finds a key already present: the library searches an ordered object's keys one by one,
// which makes an object with n keys cost n^2. Here a large ordered object gets a hash index of its
// keys, so any text parses in linear time. A repeated key keeps its first place and takes the later
// value (as the library does), or is refused when asked.
template <class J>
class Builder {
 public:
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(J& root, bool reject_duplicates) : root_(root), reject_duplicates_(reject_duplicates) {}

  bool null() { return put(nullptr), true; }
  bool boolean(bool v) { return put(v), true; }
  bool number_integer(typename J::number_integer_t v) { return put(v), true; }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(v), true; }
  bool number_float(typename J::number_float_t v, const string_t&) { return put(v), true; }
  bool string(string_t& v) { return put(std::move(v)), true; }
  bool binary(binary_t& v) { return put(std::move(v)), true; }
  bool start_object(std::size_t) {
    open_.push_back({put(J::value_t::object), {}});
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back({put(J::value_t::array), {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    auto& top = open_.back();
    auto& obj = top.value->template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, OJson>) {
      slot_ = find_or_append(top, obj, k);
    } else {
      auto [it, added] = obj.emplace(std::move(k), nullptr);
      if (!added) duplicate(it->first);
      slot_ = &it->second;  // a sorted object finds its keys in log n
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  // Objects smaller than this are searched; an index would cost more than it saves.
  static constexpr std::size_t kIndexFrom = 16;

  struct Open {
    J* value;
    std::unordered_map<string_t, std::size_t> index;  // ordered objects past kIndexFrom keys
  };

  void duplicate(const string_t& k) {
    if (reject_duplicates_) throw DecodeError("duplicate field `" + k + "`");
  }

  J* find_or_append(Open& top, typename OJson::object_t& obj, string_t& k) {
    using Entries = typename OJson::object_t::Container;  // the ordered object is a vector of pairs
    auto& entries = static_cast<Entries&>(obj);
    std::optional<std::size_t> at;
    if (entries.size() < kIndexFrom) {
      for (std::size_t i = 0; i < entries.size() && !at; ++i)
        if (entries[i].first == k) at = i;
    } else {
      if (top.index.empty())
        for (std::size_t i = 0; i < entries.size(); ++i) top.index.emplace(entries[i].first, i);
      auto [it, added] = top.index.emplace(k, entries.size());
      if (!added) at = it->second;
    }
    if (at) {
      duplicate(k);
      return &entries[*at].second;
    }
    entries.emplace_back(std::move(k), nullptr);
    return &entries.back().second;
  }

  template <class V>
  J* put(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.template get_ref<typename J::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *slot_ = J(std::forward<V>(v));
    return slot_;
  }

  J& root_;
  bool reject_duplicates_;
  std::vector<Open> open_;
  J* slot_ = nullptr;  // the value of the key just read
};

template <class J>
J parse_impl(std::string_view text, bool reject_duplicates) {
  check_nesting(text);
  try {
    J out;
    Builder<J> builder(out, reject_duplicates);
    J::sax_parse(text.begin(), text.end(), &builder);
    return out;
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
