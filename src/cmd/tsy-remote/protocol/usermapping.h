// The user-mapping document that a Guacamole session's container reads at start
// ("user-mapping.xml" in its GUACAMOLE_HOME), and the tar stream that carries it in.
//
// The document is written by hand so that its bytes are fixed: no declaration, one element or
// comment per line, indented with one tab per level, text-only elements on one line, no line
// break after the last line. Every attribute value and text is escaped, so that no session
// value can end its attribute or element: the ampersand, "<", ">", both quotes, tab, line feed
// and carriage return become references, and characters that XML does not allow (other control
// characters, invalid UTF-8) become U+FFFD.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"
#include "pellix/tessary/remote.pb.h"

namespace tsyremote::protocol {

// One param element: the attribute name and the value as text.
struct Param {
  std::string Name;
  std::string Value;
};

// s escaped for an XML attribute value or character data.
std::string EscapeXML(std::string_view s);

// The time in UTC as RFC 3339 with the fraction of the second to at most nine digits, trailing
// zeros dropped (and the point with them), and the zone "Z".
std::string FormatRFC3339Nano(base::SysTime t);

// The document of the session: element user-mapping holding authorize (user name, password)
// with the protocol, one param per parameter in byte order of the keys, and a comment naming
// the session, its creation time and generateTime; then a comment that the file is generated.
std::string WriteGuacamoleUserMapping(const pellix::tessary::GuacamoleSession& session,
                                      base::SysTime generateTime);

// A USTAR stream of one regular file "user-mapping.xml" holding doc (mode 0600, owner and group
// 1001, no owner or group names, modification time the Unix epoch) and the stream's end.
base::Result<std::string> UserMappingTar(std::string_view doc);

}  // namespace tsyremote::protocol
