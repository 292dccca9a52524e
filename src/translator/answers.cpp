// The two services' answers, read as a stream of JSON events. Only the members the flows
// use are kept; everything else is skipped as it goes by, so an answer costs little more
// memory than its own bytes whatever it holds (deep nesting costs the parser one bit a
// level).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "translator/translator.h"

namespace nim {
namespace {

enum class Kind { Array, Object, String, Other };

// [[["piece", ...], ...], ...]: the shape check, and the element-0 strings of the segments of
// element 0 appended in order.
class GoogleReader final : public JsonBodyReader {
 public:
  GoogleAnswer answer;

  bool null() override { return value(Kind::Other); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& s) override {
    if (depth_ == 3 && in_segment_ && segment_index_ == 0) answer.segment_texts += s;
    return value(Kind::String);
  }
  bool key(string_t&) override { return true; }
  bool start_array(std::size_t) override {
    value(Kind::Array);
    ++depth_;
    return true;
  }
  bool start_object(std::size_t) override {
    value(Kind::Object);
    ++depth_;
    return true;
  }
  bool end_array() override { return end(); }
  bool end_object() override { return end(); }

 private:
  // Every value, a container's start included, before the depth moves into it.
  bool value(Kind kind) {
    if (depth_ == 0) {
      top_is_array_ = kind == Kind::Array;
    } else if (depth_ == 1 && top_is_array_) {
      if (top_index_++ == 0) {
        answer.shape_ok = kind == Kind::Array;
        in_first_ = answer.shape_ok;
      }
    } else if (depth_ == 2 && in_first_) {
      in_segment_ = kind == Kind::Array;
      segment_index_ = 0;
    } else if (depth_ == 3 && in_segment_) {
      ++segment_index_;
    }
    return true;
  }

  bool end() {
    --depth_;
    if (depth_ == 1) in_first_ = false;
    if (depth_ == 2) in_segment_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool top_is_array_ = false;
  std::size_t top_index_ = 0;
  bool in_first_ = false;    // inside element 0 of the answer, an array
  bool in_segment_ = false;  // inside an array segment of element 0
  std::size_t segment_index_ = 0;
};

// A member path: each step a key, or element 0 of an array (null).
struct Path {
  std::array<const char*, 6> steps;
  std::size_t length;
};
constexpr std::size_t kText = 0, kMessage = 1;
constexpr Path kPaths[] = {
    {{"candidates", nullptr, "content", "parts", nullptr, "text"}, 6},
    {{"error", "message"}, 2},
};

// Follows the two paths of kPaths and keeps their strings. As in a parsed value, a key that
// occurs again replaces what its earlier occurrence gave.
class GeminiReader final : public JsonBodyReader {
 public:
  std::array<std::optional<std::string>, 2> found;

  bool null() override { return value(Kind::Other, nullptr); }
  bool boolean(bool) override { return value(Kind::Other, nullptr); }
  bool number_integer(number_integer_t) override { return value(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Other, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other, nullptr); }
  bool string(string_t& s) override { return value(Kind::String, &s); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_array() override { return close(); }
  bool end_object() override { return close(); }

  bool key(string_t& k) override {
    pending_ = 0;
    if (depth_ != frames_used_ || frames_used_ == 0) return true;  // off every path
    const Frame& f = frames_[frames_used_ - 1];
    for (std::size_t p = 0; p < 2; ++p) {
      if ((f.paths & (1u << p)) == 0 || kPaths[p].steps[f.pos] == nullptr || k != kPaths[p].steps[f.pos]) continue;
      pending_ |= 1u << p;
      found[p].reset();
    }
    return true;
  }

 private:
  struct Frame {
    std::size_t pos = 0;     // steps taken to reach this container
    unsigned paths = 0;      // the paths that go on inside it
    std::size_t index = 0;   // elements seen, for an array
    bool is_array = false;
  };

  // The paths that the value now beginning continues, and the steps they have taken.
  unsigned continuing(std::size_t& pos) {
    if (depth_ == 0) {
      pos = 0;
      return 0b11;
    }
    if (depth_ != frames_used_) return 0;
    Frame& f = frames_[frames_used_ - 1];
    pos = f.pos + 1;
    if (!f.is_array) return pending_;
    unsigned paths = 0;
    if (f.index++ == 0)
      for (std::size_t p = 0; p < 2; ++p)
        if ((f.paths & (1u << p)) != 0 && kPaths[p].steps[f.pos] == nullptr) paths |= 1u << p;
    return paths;
  }

  bool value(Kind kind, const std::string* s) {
    std::size_t pos = 0;
    const unsigned paths = continuing(pos);
    pending_ = 0;
    for (std::size_t p = 0; p < 2; ++p)
      if ((paths & (1u << p)) != 0 && pos == kPaths[p].length && kind == Kind::String) found[p] = *s;
    return true;
  }

  bool open(Kind kind) {
    std::size_t pos = 0;
    const unsigned paths = continuing(pos);
    pending_ = 0;
    unsigned inside = 0;
    for (std::size_t p = 0; p < 2; ++p) {
      if ((paths & (1u << p)) == 0 || pos >= kPaths[p].length) continue;
      const bool wants_array = kPaths[p].steps[pos] == nullptr;
      if (wants_array == (kind == Kind::Array)) inside |= 1u << p;
    }
    if (inside != 0 && depth_ == frames_used_) frames_[frames_used_++] = Frame{pos, inside, 0, kind == Kind::Array};
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ == frames_used_) --frames_used_;
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::array<Frame, 6> frames_{};  // the containers on a path, outermost first
  std::size_t frames_used_ = 0;
  unsigned pending_ = 0;           // the paths that the key just read continues
};

}  // namespace

Result<GoogleAnswer> read_google_answer(std::string_view body) {
  GoogleReader reader;
  if (Status read = read_json_body(body, reader); !read) return std::move(read).take_error();
  return std::move(reader.answer);
}

Result<GeminiAnswer> read_gemini_answer(std::string_view body) {
  GeminiReader reader;
  if (Status read = read_json_body(body, reader); !read) return std::move(read).take_error();
  return GeminiAnswer{std::move(reader.found[kText]), std::move(reader.found[kMessage])};
}

}  // namespace nim
