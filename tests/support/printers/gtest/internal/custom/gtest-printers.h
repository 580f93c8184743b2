// GoogleTest includes this header at the end of its printers (every test program's include path
// puts this folder before the system's, in place of GoogleTest's own empty one). What it adds:
// a value that GoogleTest would print as the bytes of its object, for want of its own PrintTo or
// operator<<, prints by what the compiler finds for its type instead:
//   - an enumeration with a table of texts (toText) as its text, any other as its number;
//   - a record with to_json beside it as its JSON text;
//   - a date of the system clock as its UTC time with the fraction of a second, any other
//     time point by its time since its clock's epoch, a duration with its unit.
// A type its own PrintTo or operator<< prints keeps it; so does a type none of these fits.
// A few value types that none of these reach have printers of their own here (further down).
// RapidCheck's failed assertions show JSON values as their text too (at the end).

#ifndef GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PRINTERS_H_
#define GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PRINTERS_H_

#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <ratio>
#include <string_view>
#include <type_traits>

namespace brennix_test_printers {

// Unqualified calls made here find only what argument-dependent lookup finds for the value's
// type: these declarations stop the search through the enclosing scopes.
struct LookupBlocker {};
void PrintTo(LookupBlocker, LookupBlocker);
void toText(LookupBlocker);
void to_json(LookupBlocker);

template <typename T>
concept HasOwnPrintTo = requires(const T& value, ::std::ostream* out) {
    PrintTo(value, out);
};

template <typename T>
concept EnumWithText = std::is_enum_v<T> && requires(T value) {
    { toText(value) } -> std::convertible_to<std::string_view>;
};

template <typename T, typename Json = nlohmann::json>
concept RecordWithJSON = !std::is_enum_v<T> && requires(Json & json, const T& value) {
    to_json(json, value);
};

template <typename T>
struct IsTimePoint : std::false_type {};
template <typename Clock, typename Duration>
struct IsTimePoint<std::chrono::time_point<Clock, Duration>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <typename Period>
constexpr const char* unitOf() {
    if constexpr (std::is_same_v<Period, std::nano>)
        return " ns";
    else if constexpr (std::is_same_v<Period, std::micro>)
        return " us";
    else if constexpr (std::is_same_v<Period, std::milli>)
        return " ms";
    else if constexpr (std::is_same_v<Period, std::ratio<1>>)
        return " s";
    else if constexpr (std::is_same_v<Period, std::ratio<60>>)
        return " min";
    else if constexpr (std::is_same_v<Period, std::ratio<3600>>)
        return " h";
    else if constexpr (std::is_same_v<Period, std::ratio<86400>>)
        return " days";
    else
        return nullptr;
}

template <typename Rep, typename Period>
void printDuration(const std::chrono::duration<Rep, Period>& duration, ::std::ostream* out) {
    *out << duration.count();
    if constexpr (unitOf<Period>() != nullptr) {
        *out << unitOf<Period>();
    } else {
        *out << " x " << Period::num << "/" << Period::den << " s";
    }
}

template <typename Clock, typename Duration>
void printTimePoint(const std::chrono::time_point<Clock, Duration>& point, ::std::ostream* out) {
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
        const auto since =
            std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch());
        auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        const auto fraction = since - seconds;
        const std::time_t whole = static_cast<std::time_t>(seconds.count());
        std::tm utc{};
        char text[64] = "(a date out of range)";
        if (::gmtime_r(&whole, &utc) != nullptr) {
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, static_cast<long long>(fraction.count()));
        }
        *out << text;
    } else {
        printDuration(point.time_since_epoch(), out);
        *out << " since the clock's epoch";
    }
}

}  // namespace brennix_test_printers

namespace testing::internal {

// Whether GoogleTest itself would print a `T` as the bytes of its object.
template <typename T>
concept PrintedAsBytes =
    !brennix_test_printers::HasOwnPrintTo<T> &&
    std::is_same_v<typename FindFirstPrinter<
                       T, void, ContainerPrinter, FunctionPointerPrinter, PointerPrinter,
                       internal_stream_operator_without_lexical_name_lookup::StreamPrinter,
                       ProtobufPrinter, ConvertibleToIntegerPrinter, ConvertibleToStringViewPrinter,
                       RawBytesPrinter, FallbackPrinter>::type,
                   RawBytesPrinter>;

template <typename T>
concept PrintedByItsKind = std::is_same_v<T, std::remove_cvref_t<T>> && PrintedAsBytes<T> &&
    (std::is_enum_v<T> || brennix_test_printers::RecordWithJSON<T> ||
     brennix_test_printers::IsTimePoint<T>::value || brennix_test_printers::IsDuration<T>::value);

template <typename T>
requires PrintedByItsKind<T>
class UniversalPrinter<T> {
public:
    static void Print(const T& value, ::std::ostream* out) {
        namespace printers = brennix_test_printers;
        if constexpr (printers::IsTimePoint<T>::value) {
            printers::printTimePoint(value, out);
        } else if constexpr (printers::IsDuration<T>::value) {
            printers::printDuration(value, out);
        } else if constexpr (printers::EnumWithText<T>) {
            using printers::toText;
            *out << '"' << std::string_view(toText(value)) << "\" ("
                 << static_cast<long long>(value) << ')';
        } else if constexpr (std::is_enum_v<T>) {
            *out << static_cast<long long>(static_cast<std::underlying_type_t<T>>(value));
        } else {
            printJSON(value, out);
        }
    }

private:
    template <typename Json = nlohmann::json>
    static void printJSON(const T& value, ::std::ostream* out) {
        using brennix_test_printers::to_json;
        Json json;
        to_json(json, value);
        *out << json.dump();
    }
};

}  // namespace testing::internal

// Values the kinds above do not reach, printed by their fields. Each printer is a template that
// takes only its own type, so that it is there whether or not the type is (it is instantiated
// where a test compares one, with the type's header included).
namespace brennix {

struct RgbColor;
struct InputEvent;
struct PrivateMounts;

namespace test_printers {
// The type a printer takes, named only once the printer is used.
template <typename T>
struct Later {
    using RgbColor = brennix::RgbColor;
    using InputEvent = brennix::InputEvent;
    using PrivateMounts = brennix::PrivateMounts;
};
}  // namespace test_printers

// "RgbColor{r, g, b, a} (#rrggbb)"
template <typename Color>
requires std::is_same_v<Color, typename test_printers::Later<Color>::RgbColor>
void PrintTo(const Color& color, ::std::ostream* out) {
    *out << "RgbColor{" << color.red << ", " << color.green << ", " << color.blue << ", "
         << color.alpha << "} (" << hexString(color) << ")";
}

// "key h down", "key h up held 40 ms", "button left down", "absolute x 16384"
template <typename Event>
requires std::is_same_v<Event, typename test_printers::Later<Event>::InputEvent>
void PrintTo(const Event& event, ::std::ostream* out) {
    using Kind = typename Event::Kind;
    if (event.kind == Kind::absolute) {
        *out << "absolute " << (event.axis == Event::Axis::x ? "x " : "y ") << event.value;
        return;
    }
    *out << (event.kind == Kind::key ? "key " : "button ") << event.name
         << (event.down ? " down" : " up");
    if (event.heldFor.count() != 0) *out << " held " << event.heldFor.count() << " ms";
}

// "/source -> /target (read-only)"
template <typename Bind>
requires std::is_same_v<Bind, typename test_printers::Later<Bind>::PrivateMounts::Bind>
void PrintTo(const Bind& bind, ::std::ostream* out) {
    *out << bind.source << " -> " << bind.target << (bind.readOnly ? " (read-only)" : "");
}

}  // namespace brennix

// RapidCheck shows a JSON value in a failed assertion as its text. Without this it takes the
// value's conversion to a string, which throws for anything but a string and turns the
// failure into the exception's "type must be string".
namespace nlohmann {

template <typename Json>
requires(std::is_same_v<Json, json> ||
         std::is_same_v<Json, ordered_json>) void showValue(const Json& value,
                                                            ::std::ostream& out) {
    out << value.dump();
}

}  // namespace nlohmann

#endif  // GOOGLETEST_INCLUDE_GTEST_INTERNAL_CUSTOM_GTEST_PRINTERS_H_
