#include "base/print.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include "base/strconv.h"

namespace base {
namespace {

void AppendInt(std::string& out, auto v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  out += FormatDuration(std::chrono::duration_cast<Duration>(d));
}

}  // namespace

void AppendFloat(std::string& out, double d, int bits) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back as the same value, then the exponent form when the
  // decimal exponent is below -4 or at least 6 (the %g rule with the shortest precision).
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);

  if (negative) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    AppendInt(out, a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
}

void AppendTime(std::string& out, Value::SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  AppendInt(out, tm.tm_year + 1900);
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(' ');
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
  if (frac != 0) {
    char f[10];
    for (int i = 8; i >= 0; --i) {
      f[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (n > 0 && f[n - 1] == '0') --n;
    out.push_back('.');
    out.append(f, static_cast<size_t>(n));
  }
  long off = tm.tm_gmtoff;
  out.push_back(' ');
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendTwoDigits(out, static_cast<int>(off / 3600));
  AppendTwoDigits(out, static_cast<int>(off / 60 % 60));
  if (tm.tm_zone != nullptr && *tm.tm_zone != '\0') {
    out.push_back(' ');
    out += tm.tm_zone;
  }
}

void Value::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::kNil:
      out += "<nil>";
      break;
    case Kind::kString:
      out += str();
      break;
    case Kind::kInt:
      AppendInt(out, int_value());
      break;
    case Kind::kUint:
      AppendInt(out, uint_value());
      break;
    case Kind::kFloat64:
      AppendFloat(out, std::get<4>(v_), 64);
      break;
    case Kind::kFloat32:
      AppendFloat(out, std::get<5>(v_), 32);
      break;
    case Kind::kBool:
      out += bool_value() ? "true" : "false";
      break;
    case Kind::kError:
      out += error().Text();
      break;
    case Kind::kDuration:
      AppendDuration(out, duration());
      break;
    case Kind::kTime:
      AppendTime(out, time());
      break;
    case Kind::kText:
      out += text();
      break;
  }
}

std::string Value::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void AppendSprint(std::string& out, std::span<const Value> values) {
  bool prev_string = false;
  for (size_t i = 0; i < values.size(); ++i) {
    bool is_string = values[i].IsString();
    if (i > 0 && !is_string && !prev_string) out.push_back(' ');
    values[i].AppendTo(out);
    prev_string = is_string;
  }
}

std::string Sprint(std::span<const Value> values) {
  std::string out;
  AppendSprint(out, values);
  return out;
}

}  // namespace base
