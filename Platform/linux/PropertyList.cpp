// Property lists through libplist: decoding of XML and binary forms, XML and binary encoding.

#include "Platform/PropertyList.h"
#include "Platform/FileIO.h"

#include "Platform/Utf8.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace platform::plist {

// Converts between the numeric kinds, cutting fractions toward zero: 3.9 gives 3, -3.9 gives -3
// and true gives 1. Other kinds give nullopt, even a string of digits.
std::optional<std::int64_t> Value::integer() const {
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
    if (auto p = std::get_if<double>(&v_)) {
        // Casting a double that does not fit in 64 bits is undefined. The bound lies a little
        // inside the type's limit of about 9.22e18, so values near the edge are refused along with
        // NaN and the infinities.
        if (!std::isfinite(*p) || *p >= 9.2e18 || *p <= -9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(*p);
    }
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
    return std::nullopt;
}

std::optional<double> Value::real() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    // Integers beyond 2^53 in size may be rounded here, as a double cannot hold them all.
    if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    if (auto p = std::get_if<bool>(&v_)) return *p ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<bool> Value::boolean() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    if (auto p = std::get_if<std::int64_t>(&v_)) return *p != 0;
    // NaN compares unequal to zero and so counts as true.
    if (auto p = std::get_if<double>(&v_)) return *p != 0.0;
    return std::nullopt;
}

// Null means either that this value is not a dictionary or that the key is absent. The pointer
// leads into the dictionary itself, so it lasts only as long as that entry does.
const Value* Value::find(const std::string& key) const {
    auto d = dictionary();
    if (!d) return nullptr;
    auto it = d->find(key);
    return it == d->end() ? nullptr : &it->second;
}

namespace {

// Declared ahead because fromNode checks strings and keys with it, while its definition follows
// further down.
bool isText(const std::string& text);

// plist_free releases a node with everything below it, so only a root may be held this way;
// children belong to their parent.
struct NodeFree {
    void operator()(plist_t n) const { plist_free(n); }
};
using Node = std::unique_ptr<void, NodeFree>;

// Copies a libplist tree into a Value that no longer depends on it. One unacceptable item at any
// level makes the whole result nullopt, so a caller does not get a document with parts silently
// left out. The root has depth 0, and each array or dictionary adds one for its items.
std::optional<Value> fromNode(plist_t node, int depth) {
    if (!node || depth > kMaxPlistDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            // Signed values are stored two's-complement in the 64-bit field.
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // A field with all 64 bits set comes out as -1.
            return Value(static_cast<std::int64_t>(u));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING: {
            // By length: the copying getter aborts on a string with a NUL inside.
            std::uint64_t len = 0;
            const char* s = plist_get_string_ptr(node, &len);
            std::string text = s ? std::string(s, len) : std::string();
            if (!isText(text)) return std::nullopt;
            return Value(std::move(text));
        }
        case PLIST_DATA: {
            std::uint64_t len = 0;
            const char* p = plist_get_data_ptr(node, &len);
            Data data;
            if (p && len) data.assign(p, p + len);
            return Value(std::move(data));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // Both parts count from the same reference date: 1 second and 500000 microseconds give
            // 1.5.
            return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
        }
        case PLIST_ARRAY: {
            Array out;
            std::uint32_t n = plist_array_get_size(node);
            out.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                // The array only lends its item, which must not be freed here.
                auto item = fromNode(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                out.push_back(std::move(*item));
            }
            return Value(std::move(out));
        }
        case PLIST_DICT: {
            Dictionary out;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            if (!it) return Value(std::move(out));
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(node, it, &key, &val);
                // A null value marks the end of the dictionary. The key is a copy that belongs to
                // us, so it is freed here and also below for ordinary entries.
                if (!val) {
                    std::free(key);
                    break;
                }
                auto item = fromNode(val, depth + 1);
                std::string k = key ? key : "";
                std::free(key);
                if (!item || !isText(k)) {
                    // The iterator is a plain allocation of libplist's; both ways out of the loop
                    // have to release it.
                    std::free(it);
                    return std::nullopt;
                }
                // If a key occurs twice, the later value replaces the earlier one.
                out.insert_or_assign(std::move(k), std::move(*item));
            }
            std::free(it);
            return Value(std::move(out));
        }
        default:
            // UID and other node kinds have no place in our files or messages.
            return std::nullopt;
    }
}

// Builds a new libplist tree that the caller must free. Appending to an array or setting a
// dictionary item hands the child over to its parent, so freeing the root is enough and freeing a
// child as well would be a double free.
plist_t toNode(const Value& v) {
    switch (v.type()) {
        case Type::String:
            return plist_new_string(v.string()->c_str());
        case Type::Integer:
            return plist_new_uint(static_cast<std::uint64_t>(*v.integer()));
        case Type::Real:
            return plist_new_real(*v.real());
        case Type::Boolean:
            return plist_new_bool(*v.boolean() ? 1 : 0);
        case Type::Date: {
            // libplist keeps whole seconds in 32 bits: dates outside that range are clamped.
            constexpr double kLow = std::numeric_limits<std::int32_t>::min();
            constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
            double s = v.date()->secondsSinceReferenceDate;
            // NaN would pass through clamp unchanged and make the cast to an integer undefined, so
            // dates that are not finite become the reference date.
            if (!std::isfinite(s)) s = 0;
            // Rounding down keeps the microseconds from being negative: -1.5 becomes -2 seconds
            // and 500000 microseconds, which fromNode adds up to -1.5 again.
            double whole = std::clamp(std::floor(s), kLow, kHigh);
            // When the seconds were clamped, the remainder can be huge or negative; this brings it
            // back to what the microsecond field may hold.
            double micros = std::clamp((s - whole) * 1e6, 0.0, 999999.0);
            return plist_new_date(static_cast<std::int32_t>(whole),
                                  static_cast<std::int32_t>(std::lround(micros)));
        }
        case Type::Data: {
            const Data& d = *v.data();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Type::Array: {
            plist_t a = plist_new_array();
            for (const auto& item : *v.array()) plist_array_append_item(a, toNode(item));
            return a;
        }
        case Type::Dictionary: {
            plist_t d = plist_new_dict();
            for (const auto& [k, item] : *v.dictionary())
                plist_dict_set_item(d, k.c_str(), toNode(item));
            return d;
        }
    }
    // A fallback for a type value outside the cases above, so that there is still a node to
    // return.
    return plist_new_dict();
}

// Strings are UTF-8 text without NUL characters: a NUL would cut the text short for every
// C-string reader downstream.
bool isText(const std::string& text) {
    return text.find('\0') == std::string::npos && utf8::isValid(text);
}

// Reads n bytes, most significant first: 01 02 gives 258. Callers keep n to 8 or less, as more
// would push the leading bytes out of the result.
std::uint64_t bigEndian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// libplist 2.2 aborts when asked for a dictionary key holding a NUL, and it has no way to read
// a key by length; so binary input is checked before decoding: every ASCII string object is
// 7-bit without NUL, and no UTF-16 string holds a NUL character. Anything malformed is left to
// the decoder to refuse.
bool binaryStringsWithoutNul(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    if (bytes.size() < kHeader + kTrailer) return true;
    // The trailer gives the layout: byte 6 holds the width of an offset, bytes 8 to 15 the number
    // of objects, and bytes 24 to 31 where the offset table starts.
    const std::uint8_t* trailer = bytes.data() + bytes.size() - kTrailer;
    const std::size_t offsetSize = trailer[6];
    const std::uint64_t objects = bigEndian(trailer + 8, 8);
    const std::uint64_t tableOffset = bigEndian(trailer + 24, 8);
    const std::size_t end = bytes.size() - kTrailer;
    // Dividing the room left avoids a product that could overflow. With end at 100, the table at
    // 90 and 2-byte offsets, at most 5 objects fit.
    if (offsetSize == 0 || offsetSize > 8 || tableOffset >= end ||
        objects > (end - tableOffset) / offsetSize)
        return true;
    for (std::uint64_t i = 0; i < objects; ++i) {
        const std::uint64_t at = bigEndian(bytes.data() + tableOffset + i * offsetSize, offsetSize);
        if (at >= end) continue;
        const std::uint8_t marker = bytes[at];
        // The high half of the marker is the kind, 5 for ASCII and 6 for UTF-16; the low half is
        // the length. 0x53 is thus an ASCII string of 3 characters, and a low half of F means that
        // the length is stored separately.
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;
        std::uint64_t count = marker & 0x0F;
        std::uint64_t start = at + 1;
        if (count == 0x0F) {
            // The length follows as an integer object: 0x1N, then 2^N bytes.
            if (start >= end || (bytes[start] >> 4) != 0x1) continue;
            // 0x11 gives a width of 2 bytes. Widths above 8 would not fit bigEndian's result and
            // are left to the decoder.
            const std::size_t width = std::size_t{1} << (bytes[start] & 0x0F);
            if (width > 8 || start + 1 + width > end) continue;
            count = bigEndian(bytes.data() + start + 1, width);
            start += 1 + width;
        }
        const std::uint64_t unit = kind == 0x5 ? 1 : 2;
        // start cannot be past end here, so the subtraction does not wrap. UTF-16 lengths count
        // 2-byte units, which is why the room is divided by the unit.
        if (count > (end - start) / unit) continue;
        for (std::uint64_t k = 0; k < count; ++k) {
            if (kind == 0x5) {
                const std::uint8_t c = bytes[start + k];
                if (c == 0 || c >= 0x80) return false;
            } else if (bytes[start + 2 * k] == 0 && bytes[start + 2 * k + 1] == 0) {
                return false;
            }
        }
    }
    return true;
}

// The XML decoder turns a character reference to NUL into a NUL inside a key or string.
bool xmlWithoutNulReferences(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A raw NUL is refused too, which also turns away XML stored as UTF-16, where plain letters
    // carry a zero byte.
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t at = text.find("&#"); at != std::string_view::npos;
         at = text.find("&#", at + 2)) {
        std::size_t i = at + 2;
        if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) ++i;
        std::size_t digits = i;
        while (i < text.size() && text[i] == '0') ++i;
        // Only a number made up entirely of zeros is NUL: "&#0;" and "&#x00;" are refused, while
        // "&#10;" has no leading zero and "&#x0A;" stops at the 'A', so both pass.
        if (i > digits && i < text.size() && text[i] == ';') return false;
    }
    return true;
}

// libplist's decoders recurse once per nesting level; refuse deep XML before handing it over.
bool xmlNestingWithinLimit(std::span<const std::uint8_t> bytes) {
    int depth = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '<') continue;
        bool closing = bytes[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        auto startsWith = [&](const char* word) {
            std::size_t n = std::strlen(word);
            return j + n <= bytes.size() && std::memcmp(bytes.data() + j, word, n) == 0;
        };
        if (!(startsWith("array") || startsWith("dict"))) continue;
        // A self-closing "<array/>" opens nothing.
        std::size_t k = j;
        while (k < bytes.size() && bytes[k] != '>') ++k;
        // Looking at the character just before '>' also recognises "<array />" with a blank
        // inside.
        bool selfClosing = k > 0 && k < bytes.size() && bytes[k - 1] == '/';
        if (closing)
            --depth;
        else if (!selfClosing && ++depth > kMaxPlistDepth)
            return false;
    }
    return true;
}

// Read without changing it: umask() itself would race with other threads creating files.
}  // namespace

// The checks come before the decoder because libplist would abort or recurse deeply on such input,
// and no later test could undo that. fromNode then applies its own rules to the decoded tree.
std::optional<Value> parse(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > kMaxPlistBytes) return std::nullopt;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    auto length = static_cast<std::uint32_t>(bytes.size());
    plist_t raw = nullptr;
    if (plist_is_binary(data, length)) {
        if (!binaryStringsWithoutNul(bytes)) return std::nullopt;
        plist_from_bin(data, length, &raw);
    } else {
        if (!xmlNestingWithinLimit(bytes) || !xmlWithoutNulReferences(bytes)) return std::nullopt;
        plist_from_xml(data, length, &raw);
    }
    // Takes ownership before anything else can return, so the tree is freed whether or not the
    // conversion succeeds.
    Node node(raw);
    if (!node) return std::nullopt;
    return fromNode(node.get(), 0);
}

std::optional<Value> parse(const std::string& bytes) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size()));
}

// A file that is absent, unreadable or malformed gives the same nullopt, so callers cannot tell
// these cases apart.
std::optional<Value> readFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto bytes =
        fd ? readChecked(fd.get(), {kMaxPlistBytes, std::nullopt, false, false}) : std::nullopt;
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::string toXml(const Value& value) {
    Node node(toNode(value));
    char* xml = nullptr;
    std::uint32_t len = 0;
    plist_to_xml(node.get(), &xml, &len);
    // The buffer belongs to libplist, so the text is copied by length before it is released. A
    // failed encoding shows as an empty string.
    std::string out = xml ? std::string(xml, len) : std::string();
    plist_to_xml_free(xml);
    return out;
}

std::vector<std::uint8_t> toBinary(const Value& value) {
    Node node(toNode(value));
    char* bin = nullptr;
    std::uint32_t len = 0;
    plist_to_bin(node.get(), &bin, &len);
    std::vector<std::uint8_t> out;
    // As in toXml, the bytes are copied before libplist's buffer is freed, and a failure leaves
    // the result empty.
    if (bin) out.assign(bin, bin + len);
    plist_to_bin_free(bin);
    return out;
}

bool writeFileAtomically(const std::filesystem::path& path, const Value& value) {
    ReplaceOptions options;
    options.mode = 0644;
    options.applyUmask = true;
    return replaceFile(path, toXml(value), options);
}

}  // namespace platform::plist
