#pragma once
// A small property-list value type (dictionary, array, string, integer, real, boolean, date,
// data) used for files and for IPC messages, with reading (XML or binary) and writing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace platform::plist {

class Value;
using Dictionary = std::map<std::string, Value>;
using Array = std::vector<Value>;
using Data = std::vector<std::uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC, as property lists store dates.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

enum class Type { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

class Value {
  public:
    Value() : v_(Dictionary{}) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(bool b) : v_(b) {}
    template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T i)
        : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(Date d) : v_(d) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is(Type t) const { return type() == t; }
    // Integers, reals and booleans are all "numbers", as the IPC class checks see them.
    bool isNumber() const { return is(Type::Integer) || is(Type::Real) || is(Type::Boolean); }

    const std::string* string() const { return std::get_if<std::string>(&v_); }
    std::optional<std::int64_t> integer() const;  // integer, or a real/boolean converted
    std::optional<double> real() const;           // real, or an integer/boolean converted
    std::optional<bool> boolean() const;          // boolean, or a number compared with 0
    const Date* date() const { return std::get_if<Date>(&v_); }
    const Data* data() const { return std::get_if<Data>(&v_); }
    const Array* array() const { return std::get_if<Array>(&v_); }
    Array* array() { return std::get_if<Array>(&v_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }

    // Member lookup on a dictionary; nullptr when this is no dictionary or the key is absent.
    const Value* find(const std::string& key) const;

    bool operator==(const Value&) const = default;

  private:
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> v_;
};

// Largest property list we will decode from memory or read from a file.
inline constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;
// Deepest nesting accepted when decoding; deeper input is refused.
inline constexpr int kMaxPlistDepth = 64;

// Decodes XML or binary property-list bytes. nullopt when the bytes are no property list,
// too large or nested too deeply.
std::optional<Value> parse(std::span<const std::uint8_t> bytes);
std::optional<Value> parse(const std::string& bytes);

// Reads a property-list file in any form; nullopt when missing, unreadable or malformed.
std::optional<Value> readFile(const std::filesystem::path& path);

std::string toXml(const Value& value);
std::vector<std::uint8_t> toBinary(const Value& value);

// Writes XML atomically (platform::replaceFile: a new file beside it, synced, renamed over
// the old name, the folder synced).
// The new file gets mode 0644 less the umask. False on any failure (the old file stays).
bool writeFileAtomically(const std::filesystem::path& path, const Value& value);

}  // namespace platform::plist
