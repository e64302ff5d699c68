/*
 * Implements the command-line client for the daemon. A fixed table of methods and their typed
 * parameters drives the help text, the shell completion lists and the conversion of KEY=VALUE
 * words into a JSON params object. run parses options, then sends a --raw request, prints help,
 * runs recover, or checks a method call with buildParams and the required-parameter test before
 * any connection is made. SocketSession connects lazily on its first send, writes one
 * newline-terminated JSON request and reads one reply line. Bytes past that line stay in buf_ for
 * the next call on the same session. recover drives a fixed sequence of daemon calls through the
 * abstract Session, and renderData turns a successful reply's data into plain lines.
 */
#include "kivanectl/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>

#include "base/text.h"

namespace kivane::ctl {

namespace {

// Short aliases so that each table row below reads as name, type, required flag, help and choices.
constexpr ParamType Text = ParamType::Text;
constexpr ParamType List = ParamType::List;
constexpr ParamType Int = ParamType::Int;
constexpr ParamType Bool = ParamType::Bool;
constexpr bool required = true;
constexpr bool optional = false;

// Listed as the choices of every Bool parameter so that --list-values offers them for completion;
// paramSynopsis prints true|false for Bool whatever the choices hold.
const std::vector<std::string> boolChoices = {"true", "false"};

// Every interface parameter is a required Text named iface; only its help line differs between
// methods.
ParamInfo ifaceParam(std::string help = "interface name") {
  return {"iface", Text, required, std::move(help), {}};
}

// usageText prints a family heading whenever the family changes from one table entry to the next,
// so the entries of one family must stay adjacent in buildTable or their heading appears twice.
const char* const tunnelFamily = "Tunnel";
const char* const dnsFamily = "DNS";
const char* const firewallFamily = "Firewall (table inet kivane)";
const char* const linkFamily = "Links and routes";
const char* const daemonFamily = "Daemon";

// The order of the entries is the order of the usage text and of --list-methods. cidr and servers
// are copied into each method that takes them, so a change to either reaches all those methods.
std::vector<MethodInfo> buildTable() {
  const ParamInfo cidr = {
      "cidr", Text, required, "address with prefix length, like 10.8.0.2/24", {}};
  const ParamInfo servers = {"servers",
                             List,
                             required,
                             "1 to 8 literal IP addresses (comma-separated, or the key repeated)",
                             {}};
  return {
      // Tunnel
      {"startTunnel",
       tunnelFamily,
       "Create the TUN device, address it, bring it up and start the tunnel engine on it.",
       {{"config",
         Text,
         required,
         "absolute, canonical path of the engine's configuration (a regular file of at most "
         "1 MiB; the engine runs as the calling user and must be able to read it)",
         {}},
        cidr,
        {"name", Text, optional, "TUN interface name (default kivane0)", {}},
        {"mtu", Int, optional, "MTU (absent, 0 or negative: 1400)", {}}},
       "iface (the name the kernel gave the device), pid (the engine's process id)"},
      {"stopTunnel",
       tunnelFamily,
       "Stop the tunnel engine: SIGTERM, then SIGKILL after 5 seconds. The TUN device goes with "
       "it.",
       {},
       ""},
      {"tunnelStatus",
       tunnelFamily,
       "Tell whether a tunnel engine runs.",
       {},
       "running; while running also iface and pid"},
      {"configureTun",
       tunnelFamily,
       "Address an existing interface, set its MTU and bring it up.",
       {ifaceParam(), cidr, {"mtu", Int, optional, "MTU (absent, 0 or negative: 1400)", {}}},
       ""},
      {"cleanupVpnProcesses",
       tunnelFamily,
       "Terminate stray processes of xray (\"xray run\"), ck-client and openvpn.",
       {},
       "found (whether any matched), killedPatterns (how many of the 3 kill runs matched)"},
      // DNS
      {"setDns",
       dnsFamily,
       "Point name resolution at the tunnel's DNS servers: through resolvectl when it answers, "
       "else by rewriting /etc/resolv.conf after a one-time backup to "
       "/etc/resolv.conf.kivane.bak.",
       {ifaceParam("the tunnel's interface name"),
        servers,
        {"domain", Text, optional, "search domain", {}}},
       ""},
      {"resolvectlSet",
       dnsFamily,
       "Set a link's DNS servers (resolvectl dns).",
       {ifaceParam(), servers},
       ""},
      {"resolvectlDomain",
       dnsFamily,
       "Set a link's domain (resolvectl domain).",
       {ifaceParam(),
        {"domain", Text, required, "a domain name, or ~. to route every lookup to this link", {}}},
       ""},
      {"resolvectlRevert",
       dnsFamily,
       "Reset a link's DNS settings (resolvectl revert).",
       {ifaceParam()},
       ""},
      {"resolvectlFlushCache",
       dnsFamily,
       "Empty the resolver's caches (resolvectl flush-caches).",
       {},
       ""},
      {"writeResolvConf",
       dnsFamily,
       "Replace /etc/resolv.conf in one step with the given content (a symbolic link there is "
       "replaced by a regular file).",
       {{"content", Text, required, "the whole new file, 1 to 65536 bytes, written as given", {}}},
       ""},
      {"restoreResolvConfSymlink",
       dnsFamily,
       "Make /etc/resolv.conf a symbolic link.",
       {{"target", Text, required, "the link's target: an absolute, canonical path", {}}},
       ""},
      {"removeResolvConf",
       dnsFamily,
       "Remove /etc/resolv.conf (a link itself, never its target).",
       {},
       ""},
      // Firewall
      {"enableKillSwitch",
       firewallFamily,
       "Let the machine send only through the tunnel interface, to the VPN server and over "
       "loopback (chain output).",
       {ifaceParam("the tunnel's interface name (it need not exist yet)"),
        {"serverIP", Text, required, "the VPN server's IPv4 address", {}}},
       ""},
      {"disableKillSwitch",
       firewallFamily,
       "Turn the kill switch off: deletes table inet kivane with every chain and rule in it.",
       {},
       ""},
      {"nftEnsureTable",
       firewallFamily,
       "Create table inet kivane with the chains out and in; sets both policies back to accept.",
       {},
       ""},
      {"nftSetChainPolicy",
       firewallFamily,
       "Set the policy of chain out or in.",
       {{"chain", Text, required, "out or in", {"out", "in"}},
        {"policy", Text, required, "accept or drop", {"accept", "drop"}}},
       ""},
      {"nftAddRule",
       firewallFamily,
       "Append a rule to chain out or in. Address and port name the far end: the destination "
       "in out, the source in in.",
       {{"chain", Text, required, "out or in", {"out", "in"}},
        {"verdict", Text, required, "accept, drop or reject", {"accept", "drop", "reject"}},
        {"comment",
         Text,
         required,
         "1 to 64 letters, digits, '.', '_' or '-': the rule's name",
         {}},
        {"ctState",
         Text,
         optional,
         "connection states, comma-separated: new, established, related, invalid, untracked",
         {}},
        {"iface", Text, optional, "interface name", {}},
        {"ifaceNot", Bool, optional, "true: match every interface but iface", boolChoices},
        {"addr", Text, optional, "address or address/prefix", {}},
        {"port", Int, optional, "port, 1 to 65535", {}},
        {"protocol", Text, optional, "tcp or udp, needed with port", {"tcp", "udp"}}},
       ""},
      {"nftDeleteRulesByComment",
       firewallFamily,
       "Remove the rules whose comment begins with (or, with exact=true, equals) a prefix.",
       {{"prefix", Text, required, "1 to 64 letters, digits, '.', '_' or '-'", {}},
        {"exact", Bool, optional, "true: the comment must equal the prefix", boolChoices}},
       "deleted (how many rules were removed; only when there were some)"},
      {"nftTableInfo",
       firewallFamily,
       "List table inet kivane: its chains and rules.",
       {},
       "present, chains (name, policy), rules (chain, handle, comment)"},
      {"nftDeleteTable",
       firewallFamily,
       "Delete table inet kivane with every chain and rule (the kill switch too).",
       {},
       ""},
      // Links and routes
      {"flushAddr", linkFamily, "Remove every address of an interface.", {ifaceParam()}, ""},
      {"setAddr", linkFamily, "Add an address to an interface.", {ifaceParam(), cidr}, ""},
      {"setMtu",
       linkFamily,
       "Set an interface's MTU.",
       {ifaceParam(), {"mtu", Int, required, "68 to 65536", {}}},
       ""},
      {"setTxQueueLen",
       linkFamily,
       "Set an interface's transmit queue length.",
       {ifaceParam(), {"len", Int, optional, "0 to 100000 (absent: 0)", {}}},
       ""},
      {"setLinkUp",
       linkFamily,
       "Bring an interface up, or down with up=false.",
       {ifaceParam(),
        {"up", Bool, optional, "false: set the link down (default true)", boolChoices}},
       ""},
      {"delLink", linkFamily, "Delete an interface.", {ifaceParam()}, ""},
      {"addRoute",
       linkFamily,
       "Add a route (or replace one with replace=true).",
       {{"dst", Text, required, "default, an address or an address/prefix", {}},
        {"replace", Bool, optional, "true: replace an existing route", boolChoices},
        {"via", Text, optional, "gateway address", {}},
        {"dev", Text, optional, "interface name", {}},
        {"metric", Int, optional, "route metric", {}},
        {"table", Int, optional, "routing table number", {}}},
       ""},
      {"delRoute",
       linkFamily,
       "Delete a route.",
       {{"dst", Text, required, "default, an address or an address/prefix", {}},
        {"table", Int, optional, "routing table number", {}}},
       ""},
      // The daemon itself
      {"status",
       daemonFamily,
       "Tell that the daemon runs, and its version.",
       {},
       "status (running), version"},
      {"version", daemonFamily, "The daemon's version.", {}, "version"},
  };
}

// Fills words into lines of at most `width` columns, each after `indent` blanks
// (`indent` + `hang` for the lines after the first).
std::string wrap(std::string_view text, size_t indent, size_t width = 80, size_t hang = 0) {
  std::string out;
  std::string line;
  size_t start = 0;
  // Words are the runs between single blanks; two blanks in a row give an empty word that is
  // skipped, so the text's own spacing does not survive.
  while (start < text.size()) {
    // With no blank left, find yields npos and substr then takes the rest of the text as the last
    // word.
    size_t blank = text.find(' ', start);
    std::string_view word = text.substr(start, blank - start);
    start = blank == std::string_view::npos ? text.size() : blank + 1;
    if (word.empty()) continue;
    // A line is flushed before the word that would pass width. Example: wrap("a bb ccc", 2, 8)
    // keeps "a bb" (2+4=6 columns), then 2+4+1+3=10 exceeds 8, so it emits "  a bb" and later "
    // ccc". A word wider than the width still goes alone on its own line, unbroken, since an empty
    // line is never flushed.
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
      // The hang is applied once: every line after the first gets indent + hang, never more.
      indent += hang;
      hang = 0;
    }
    line += (line.empty() ? "" : " ") + std::string(word);
  }
  // Empty or all-blank text gives an empty string, without even a newline.
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

// Renders one parameter for a synopsis: the required chain with choices out and in gives
// chain=out|in, and the optional Int mtu gives [mtu=NUMBER].
std::string paramSynopsis(const ParamInfo& p) {
  std::string word = p.name + "=";
  switch (p.type) {
    case ParamType::Text:
      word += p.choices.empty() ? "TEXT" : join(p.choices, "|");
      break;
    case ParamType::List:
      word += "LIST";
      break;
    case ParamType::Int:
      word += "NUMBER";
      break;
    case ParamType::Bool:
      word += "true|false";
      break;
  }
  return p.required ? word : "[" + word + "]";
}

// Example: setMtu iface=TEXT mtu=NUMBER.
std::string methodSynopsis(const MethodInfo& m) {
  std::string line = m.name;
  for (const ParamInfo& p : m.params) line += " " + paramSynopsis(p);
  return line;
}

// Whole-text JSON number syntax (RFC 8259).
bool isJsonNumber(std::string_view s) {
  // Accepts an optional minus, an integer part, an optional fraction and an optional exponent, and
  // nothing else: "-0", "1e5" and "1.5E-3" pass, while "01", "+1", ".5", "1." and " 1" fail. Only
  // syntax is checked here; the value itself is left to json::parse.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 must be the whole integer part: "01" stops here with i at the 1, which then fails
  // the final end check.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Empty text gives an empty list, so servers= sends []. Empty items are kept: "a,,b" gives three
// items, and "a," gives "a" and "".
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Converts a KEY=VALUE text by the parameter's declared type. The error names the key and points
// to KEY:=JSON, as in: mtu takes a number, not "abc" (mtu:=JSON sends any JSON value).
Result<json::Value> typedValue(const ParamInfo& p, const std::string& text) {
  auto wrong = [&](std::string_view what) {
    return fail(p.name + " takes " + std::string(what) + ", not " + quote(text) + " (" + p.name +
                ":=JSON sends any JSON value)");
  };
  switch (p.type) {
    case ParamType::Text:
      // Text is sent exactly as written, with no trimming or unquoting.
      return json::Value(text);
    case ParamType::List: {
      json::Array items;
      for (std::string& item : splitCommas(text)) items.emplace_back(std::move(item));
      return json::Value(std::move(items));
    }
    case ParamType::Int: {
      // The syntax check comes first because json::parse would also accept true, null, strings or
      // arrays here. A valid number that json::parse still refuses gets the same message. A
      // fraction like 1.5 passes, because being whole is not checked here.
      if (!isJsonNumber(text)) return wrong("a number");
      Result<json::Value> v = json::parse(text);
      if (!v) return wrong("a number");
      return v;
    }
    case ParamType::Bool:
      if (text == "true") return json::Value(true);
      if (text == "false") return json::Value(false);
      return wrong("true or false");
  }
  // Reached only for a ParamType value outside the four cases above, which is then sent as text.
  return json::Value(text);
}

// Lists the method's keys in table order, for the unknown-parameter message.
std::string paramNames(const MethodInfo& m) {
  std::vector<std::string> names;
  for (const ParamInfo& p : m.params) names.push_back(p.name);
  return join(names, ", ");
}

// A text in k=v form: quoted when it would not read back as one word.
std::string fieldText(const json::Value& v) {
  // Examples: a comment kivane-out prints as it is, while allow dns (with a blank) and an empty
  // string print in JSON form, so the k=v words on a line stay one per value. Values that are not
  // strings are always written as JSON.
  if (const auto* s = std::get_if<std::string>(&v.v)) {
    bool plain = !s->empty() && std::none_of(s->begin(), s->end(), [](char c) {
      return c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    return plain ? *s : json::write(v);
  }
  return json::write(v);
}

// Unlike fieldText, a string prints bare even when it is empty or holds blanks; it is used where
// the value ends its line.
std::string scalarText(const json::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return *s;
  return json::write(v);
}

bool isScalar(const json::Value& v) {
  return !v.isArray() && !v.isObject();
}

// Joins an object's members as k=v words with one blank between them, in the object's own
// iteration order; an empty object gives an empty line.
std::string objectLine(const json::Object& o) {
  std::string line;
  for (const auto& [k, v] : o) {
    if (!line.empty()) line += ' ';
    line += k + "=" + fieldText(v);
  }
  return line;
}

std::string errorMessage(int errnum) {
  return errnoText(errnum);
}

// Appended to connect failures with EACCES or EPERM, and to the daemon's one-line refusal in
// SocketSession::send.
const std::string groupAdvice = std::string("your user must be a member of the group ") +
                                groupName + " (sudo usermod -aG " + groupName +
                                " \"$USER\", then log in again)";

// Accepts the integer alternative, or a finite double truncated toward zero (1234.9 gives 1234);
// anything else, NaN and infinity included, gives no value.
std::optional<std::int64_t> integer(const json::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (const auto* d = std::get_if<double>(&v.v)) {
    if (std::isfinite(*d)) return static_cast<std::int64_t>(*d);
  }
  return std::nullopt;
}

// Null for a missing key; the pointer refers into o and lives only as long as o does.
const json::Value* member(const json::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// Reads a whole file of at most `limit` bytes.
Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  // The descriptor is closed on every return path, and a read interrupted by EINTR is retried.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::sys("open", path, errno));
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::sys("read", path, e));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly limit bytes is accepted and one of limit + 1
    // bytes fails, after at most limit + 8192 bytes were buffered.
    if (text.size() > limit) {
      ::close(fd);
      return fail(Error("read " + path + ": larger than " + std::to_string(limit) + " bytes"));
    }
  }
  ::close(fd);
  return text;
}

// substr clamps to the length of s, so an s shorter than prefix compares unequal; an empty prefix
// always matches.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Built on first use, and C++ makes the static local's initialization thread-safe. Every
// MethodInfo and ParamInfo pointer that findMethod and findParam hand out stays valid for the rest
// of the process.
const std::vector<MethodInfo>& methodTable() {
  static const std::vector<MethodInfo> table = buildTable();
  return table;
}

// Linear, case-sensitive exact match. A null result for an unknown name becomes a usage error, or
// an empty completion list.
const MethodInfo* findMethod(std::string_view name) {
  for (const MethodInfo& m : methodTable()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The same lookup within one method's parameters; null when the method has no such key.
const ParamInfo* findParam(const MethodInfo& method, std::string_view name) {
  for (const ParamInfo& p : method.params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Names for the kind column of methodHelp; the Bool text matches paramSynopsis. The final return
// covers values outside the enum.
std::string_view typeName(ParamType type) {
  switch (type) {
    case ParamType::Text:
      return "text";
    case ParamType::List:
      return "list";
    case ParamType::Int:
      return "number";
    case ParamType::Bool:
      return "true|false";
  }
  return "text";
}

// Builds the params object from words split at their first '='. mtu=1400 is typed through
// typedValue, mtu:="1400" is parsed as JSON and sends the string "1400", and a=b=c gives key a
// with text b=c. Unknown keys, bad values and illegal repeats all fail here, before any connection
// is made.
Result<json::Object> buildParams(const MethodInfo& method, const std::vector<std::string>& args) {
  json::Object params;
  std::set<std::string, std::less<>> rawKeys;  // given as key:=JSON
  for (const std::string& arg : args) {
    size_t eq = arg.find('=');
    // Rejects a word with no '=', an empty key (=x) and an empty raw key (:=x).
    if (eq == std::string::npos || eq == 0 || (eq == 1 && arg[0] == ':')) {
      return fail("expected KEY=VALUE or KEY:=JSON, not " + quote(arg));
    }
    // Only a colon right before the first '=' marks the raw form; x:y=1 names the key x:y, which
    // no method has.
    bool raw = arg[eq - 1] == ':';
    std::string key = arg.substr(0, raw ? eq - 1 : eq);
    std::string text = arg.substr(eq + 1);

    const ParamInfo* info = findParam(method, key);
    if (!info) {
      if (method.params.empty()) return fail(method.name + " takes no parameters");
      return fail(method.name + " has no parameter " + quote(key) +
                  " (its parameters: " + paramNames(method) + ")");
    }

    json::Value value;
    // Raw values skip the type check entirely, so any JSON value goes through.
    if (raw) {
      Result<json::Value> parsed = json::parse(text);
      if (!parsed) return fail(key + ":= needs a JSON value: " + parsed.error().message());
      value = std::move(*parsed);
    } else {
      Result<json::Value> typed = typedValue(*info, text);
      if (!typed) return fail(typed.error());
      value = std::move(*typed);
    }

    auto it = params.find(key);
    if (it == params.end()) {
      // rawKeys remembers the keys whose first occurrence was raw, since the stored value alone
      // cannot tell a raw array from a typed list.
      if (raw) rawKeys.insert(key);
      params.emplace(key, std::move(value));
      continue;
    }
    // A list may be given by repeating its key; nothing else may repeat.
    json::Array* list = std::get_if<json::Array>(&it->second.v);
    json::Array* more = std::get_if<json::Array>(&value.v);
    if (raw || info->type != ParamType::List || !list || !more || rawKeys.count(key)) {
      return fail(key + " is given more than once");
    }
    for (json::Value& v : *more) list->push_back(std::move(v));
  }
  return params;
}

std::string renderData(const json::Object& data) {
  if (data.empty()) return "ok\n";
  std::string out;
  for (const auto& [key, value] : data) {
    if (const auto* list = std::get_if<json::Array>(&value.v)) {
      if (list->empty()) {
        out += key + ": (none)\n";
      } else if (std::all_of(list->begin(), list->end(), isScalar)) {
        std::vector<std::string> items;
        for (const json::Value& v : *list) items.push_back(scalarText(v));
        out += key + ": " + join(items, ", ") + "\n";
      } else {
        out += key + ":\n";
        for (const json::Value& v : *list) {
          const auto* o = std::get_if<json::Object>(&v.v);
          out += "  " + (o ? objectLine(*o) : json::write(v)) + "\n";
        }
      }
    } else if (const auto* o = std::get_if<json::Object>(&value.v)) {
      out += key + ":\n";
      for (const auto& [k, v] : *o) {
        out += "  " + k + ": " + (isScalar(v) ? scalarText(v) : json::write(v)) + "\n";
      }
    } else {
      out += key + ": " + scalarText(value) + "\n";
    }
  }
  return out;
}

std::string usageText() {
  std::string text =
      "Usage: kivanectl [OPTIONS] METHOD [KEY=VALUE | KEY:=JSON ...]\n"
      "       kivanectl [OPTIONS] --raw JSON\n"
      "       kivanectl [OPTIONS] recover\n"
      "       kivanectl help [METHOD]\n"
      "\n"
      "Sends one request to kivaned and prints its reply.\n"
      "\n"
      "Options:\n"
      "  --socket PATH  the daemon's socket (default " +
      std::string(defaultSocketPath) +
      ")\n"
      "  --json         print the reply line exactly as received\n"
      "  --raw JSON     send JSON as the request, exactly as given\n"
      "  -h, --help     show this help; help METHOD shows one method\n"
      "  --version      show the client's version\n"
      "\n"
      "Values are typed by the method's parameter: NUMBER takes a JSON number, true|false\n"
      "a switch, LIST a comma-separated value or the key repeated (servers=9.9.9.9,1.1.1.1\n"
      "or servers=9.9.9.9 servers=1.1.1.1), TEXT is sent as written. KEY:=JSON sends any\n"
      "JSON value as it is (mtu:='\"1400\"', servers:='[]').\n"
      "\n"
      "Exit status: 0 the reply says ok; 1 it says not ok (its error on standard error);\n"
      "2 a usage error, or the daemon could not be reached.\n"
      "\n"
      "Commands:\n"
      "  recover\n"
      "      Put the machine back after a VPN client died: stop the tunnel engine, remove\n"
      "      table inet kivane (the kill switch), and restore /etc/resolv.conf from\n"
      "      /etc/resolv.conf.kivane.bak while it still carries kivaned's header.\n"
      "  help [METHOD]\n"
      "      This text, or one method's parameters and reply.\n";
  // Empty at first, so the first entry always opens a heading, provided no family name is empty.
  std::string family;
  for (const MethodInfo& m : methodTable()) {
    if (m.family != family) {
      family = m.family;
      text += "\n" + family + ":\n";
    }
    // The synopsis starts at column 2 and its continuation lines at column 6; the summary sits at
    // column 6.
    text += wrap(methodSynopsis(m), 2, 80, 4) + wrap(m.summary, 6);
  }
  return text;
}

std::string methodHelp(const MethodInfo& m) {
  std::string text = wrap(m.name + ": " + m.summary, 0) + "\nUsage:\n" +
                     wrap("kivanectl " + methodSynopsis(m), 2, 80, 4);
  // Parameters are laid out in three aligned columns: name, kind and wrapped help.
  if (m.params.empty()) {
    text += "\nNo parameters.\n";
  } else {
    auto kind = [](const ParamInfo& p) {
      return std::string(typeName(p.type)) + (p.required ? ", required" : ", optional");
    };
    size_t nameWidth = 0;
    size_t kindWidth = 0;
    for (const ParamInfo& p : m.params) {
      nameWidth = std::max(nameWidth, p.name.size());
      kindWidth = std::max(kindWidth, kind(p).size());
    }
    // Example for setMtu: the widest name is iface (5) and the widest kind is "number, required"
    // (16), so help starts at column 2+5+2+16+2 = 27.
    size_t column = 2 + nameWidth + 2 + kindWidth + 2;
    text += "\nParameters:\n";
    for (const ParamInfo& p : m.params) {
      std::string head = "  " + p.name + std::string(nameWidth - p.name.size() + 2, ' ') + kind(p);
      // head is at most column - 2 long, so this padding never underflows and at least two blanks
      // separate the kind from the help.
      head += std::string(column - head.size(), ' ');
      // The width keeps at least 30 columns of help even when names and kinds are long. Every help
      // line is indented by column, and substr drops the first line's indent because head already
      // fills those columns; that needs a non-empty help text.
      std::string help = wrap(p.help, column, std::max<size_t>(column + 30, 80));
      text += head + help.substr(column);
    }
  }
  text += "\n" + wrap("Reply data: " + (m.data.empty() ? std::string("none") : m.data), 0);
  return text;
}

// Adds a hint by errno: ENOENT means there is no socket file, ECONNREFUSED means a socket file
// with nothing listening, and EACCES or EPERM means missing group membership. Other errors get no
// hint.
std::string connectErrorMessage(const std::string& path, int errnum) {
  std::string head = "kivanectl: cannot connect to " + path + ": " + errorMessage(errnum);
  switch (errnum) {
    case ENOENT:
      return head + " \u2014 kivaned is not running (start it: systemctl start kivaned)";
    case ECONNREFUSED:
      return head + " \u2014 kivaned is not running (the socket is left from an earlier run; " +
             "start it: systemctl start kivaned)";
    case EACCES:
    case EPERM:
      return head + " \u2014 " + groupAdvice;
    default:
      return head;
  }
}

SocketSession::~SocketSession() {
  if (fd_ >= 0) ::close(fd_);
}

// Connects at most once per session: later calls return at once while fd_ is open, and a failure
// leaves fd_ at -1 so that the next call tries again.
tl::expected<void, ConnectionError> SocketSession::connectOnce() {
  if (fd_ >= 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with room for a terminating NUL, which the zeroed addr supplies; with
  // Linux's 108-byte sun_path the limit is 107 bytes.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    return tl::unexpected(ConnectionError{"kivanectl: socket path " + quote(path_) +
                                          " is empty or longer than " +
                                          std::to_string(sizeof addr.sun_path - 1) + " bytes"});
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return tl::unexpected(ConnectionError{"kivanectl: socket: " + errorMessage(errno)});
  }
  int rc;
  do {
    // Interrupted connects are retried, and the whole struct size is passed as the address length.
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return tl::unexpected(ConnectionError{connectErrorMessage(path_, e)});
  }
  fd_ = fd;
  return {};
}

// The request has the form {"method": NAME, "params": {...}}, with params left out when it is
// empty.
tl::expected<Reply, ConnectionError> SocketSession::call(std::string_view method,
                                                         const json::Object& params) {
  json::Object request;
  request.emplace("method", std::string(method));
  if (!params.empty()) request.emplace("params", params);
  return send(json::write(json::Value(std::move(request))));
}

// Writes the request plus a newline, then reads until a newline arrives; any bytes after it stay
// in buf_ for the next reply on this session.
tl::expected<Reply, ConnectionError> SocketSession::send(std::string_view text) {
  if (auto c = connectOnce(); !c) return tl::unexpected(c.error());
  auto lost = [&](int errnum) {
    return tl::unexpected(ConnectionError{"kivanectl: lost the connection to " + path_ + ": " +
                                          errorMessage(errnum)});
  };
  std::string out(text);
  out += '\n';
  std::string_view rest = out;
  // A daemon that refuses the peer replies at once and closes: the send may
  // then fail while its reply waits to be read.
  int sendError = 0;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // client.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A send failure does not end the call, because the reply that explains it may already be
      // waiting to be read.
      sendError = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }

  size_t nl;
  while ((nl = buf_.find('\n')) == std::string::npos) {
    // The limit is checked before each read, so a reply whose newline arrives in the read that
    // crosses the limit is still accepted.
    if (buf_.size() > maxReplyBytes) {
      return tl::unexpected(ConnectionError{"kivanectl: the reply from kivaned exceeds " +
                                            std::to_string(maxReplyBytes) + " bytes"});
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The earlier send error is the better cause, so it wins over the read's own errno.
    if (n < 0) return lost(sendError ? sendError : errno);
    if (n == 0) {
      if (sendError) return lost(sendError);
      return tl::unexpected(ConnectionError{"kivanectl: kivaned closed the connection on " + path_ +
                                            " without a reply"});
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
  Reply reply;
  reply.line = buf_.substr(0, nl);
  buf_.erase(0, nl + 1);

  // Only an object with a boolean ok counts as a reply. error and data are taken only when they
  // have the expected type, and are otherwise left empty.
  Result<json::Value> parsed = json::parse(reply.line);
  const json::Object* object = parsed ? std::get_if<json::Object>(&parsed->v) : nullptr;
  const json::Value* ok = object ? member(*object, "ok") : nullptr;
  if (!ok || !ok->isBool()) {
    return tl::unexpected(
        ConnectionError{"kivanectl: malformed reply from kivaned: " + reply.line});
  }
  reply.ok = std::get<bool>(ok->v);
  if (const json::Value* e = member(*object, "error"); e && e->isString()) {
    reply.error = std::get<std::string>(e->v);
  }
  if (const json::Value* d = member(*object, "data"); d && d->isObject()) {
    reply.data = std::get<json::Object>(d->v);
  }
  // The daemon refuses a peer outside the group with this one reply, then
  // closes the connection; every method's own errors begin with its name.
  if (!reply.ok && reply.error == "permission denied") {
    // Reported as a connection error, so callers treat the refusal like an unreachable daemon and
    // show the group advice.
    return tl::unexpected(ConnectionError{"kivanectl: kivaned on " + path_ +
                                          " refused the connection: permission denied \u2014 " +
                                          groupAdvice});
  }
  return reply;
}

// Runs three independent steps. A reply that is not ok is reported through problem and the next
// step still runs, while a connection error ends recover with exitUsage. The result is exitNotOk
// when any step reported a problem.
int recover(Session& session, const RecoverPaths& paths, std::ostream& out, std::ostream& err) {
  bool failed = false;
  auto problem = [&](const std::string& text) {
    err << "kivanectl: recover: " << text << "\n";
    failed = true;
  };
  // A connection error ends recover: nothing further can be done.
  std::optional<std::string> lost;
  auto call = [&](std::string_view method, const json::Object& params) -> std::optional<Reply> {
    auto reply = session.call(method, params);
    if (!reply) {
      lost = reply.error().message;
      return std::nullopt;
    }
    return *reply;
  };
  auto connectionLost = [&] {
    err << *lost << "\n";
    return exitUsage;
  };

  // The tunnel engine.
  std::optional<Reply> status = call("tunnelStatus", {});
  if (!status) return connectionLost();
  // Read even when the reply is not ok, but used only on the ok branch.
  const json::Value* running = member(status->data, "running");
  if (!status->ok) {
    problem(status->error);
  } else if (running && *running == json::Value(true)) {
    std::string what = "the engine";
    // pid and iface only decorate the message, and missing or mistyped ones are left out, as in:
    // tunnel: stopped the engine (pid 4242) on kivane0.
    if (const json::Value* pid = member(status->data, "pid"); pid && integer(*pid)) {
      what += " (pid " + std::to_string(*integer(*pid)) + ")";
    }
    if (const json::Value* iface = member(status->data, "iface"); iface && iface->isString()) {
      what += " on " + std::get<std::string>(iface->v);
    }
    std::optional<Reply> stop = call("stopTunnel", {});
    if (!stop) return connectionLost();
    if (stop->ok) {
      out << "tunnel: stopped " << what << "\n";
    } else {
      problem(stop->error);
    }
  } else {
    out << "tunnel: no engine running\n";
  }

  // The firewall: the whole table is the daemon's own.
  std::optional<Reply> info = call("nftTableInfo", {});
  if (!info) return connectionLost();
  // When nftTableInfo fails, present stays null and disableKillSwitch is still sent, since the
  // table may exist.
  const json::Value* present = info->ok ? member(info->data, "present") : nullptr;
  if (info->ok && present && *present == json::Value(false)) {
    out << "kill switch: off; no table inet kivane\n";
  } else {
    bool killSwitch = false;
    std::int64_t managedRules = 0;
    if (info->ok) {
      if (const json::Value* chains = member(info->data, "chains"); chains && chains->isArray()) {
        for (const json::Value& c : std::get<json::Array>(chains->v)) {
          const auto* o = std::get_if<json::Object>(&c.v);
          const json::Value* name = o ? member(*o, "name") : nullptr;
          // The kill switch counts as on when a chain named output exists. Every rule in another
          // chain counts as a managed rule, and a rule without a chain member counts as neither.
          if (name && *name == json::Value("output")) killSwitch = true;
        }
      }
      if (const json::Value* rules = member(info->data, "rules"); rules && rules->isArray()) {
        for (const json::Value& r : std::get<json::Array>(rules->v)) {
          const auto* o = std::get_if<json::Object>(&r.v);
          const json::Value* chain = o ? member(*o, "chain") : nullptr;
          if (chain && !(*chain == json::Value("output"))) ++managedRules;
        }
      }
    } else {
      problem(info->error);
    }
    std::optional<Reply> disable = call("disableKillSwitch", {});
    if (!disable) return connectionLost();
    if (disable->ok) {
      // Example: 1 gives "1 managed rule", while 0 and 3 give "0 managed rules" and "3 managed
      // rules".
      std::string rules =
          std::to_string(managedRules) + " managed rule" + (managedRules == 1 ? "" : "s");
      if (!info->ok) {
        out << "kill switch: removed table inet kivane, if it was there\n";
      } else if (killSwitch) {
        out << "kill switch: was on; removed table inet kivane (with " << rules << ")\n";
      } else {
        out << "kill switch: off; removed table inet kivane (with " << rules << ")\n";
      }
    } else {
      problem(disable->error);
    }
  }

  // resolv.conf, only while it is the daemon's own.
  const std::string& conf = paths.resolvConf;
  struct stat st;
  // lstat, not stat, so that a symbolic link at conf is seen as a link and not followed.
  if (::lstat(conf.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      out << conf << ": not present; left alone\n";
    } else {
      problem(Error::sys("lstat", conf, errno).message());
    }
  } else if (S_ISLNK(st.st_mode)) {
    char target[4097];
    // readlink does not terminate its result, so the length n builds the string; a failed readlink
    // shows "?".
    ssize_t n = ::readlink(conf.c_str(), target, sizeof target - 1);
    std::string to = n >= 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
    // open follows the link, so this reads the file the link points to; an unreadable target
    // counts as not written by kivaned.
    Result<std::string> text = readSmallFile(conf, 1 << 20);
    if (text && startsWith(*text, generatedHeader)) {
      // The daemon wrote through the link; its methods can replace the link
      // or the file, not write into the file it points to.
      problem(conf + " is a symbolic link to " + to +
              ", whose file carries kivaned's header; left alone: as root, copy " + paths.backup +
              " over the file it points to");
    } else {
      out << conf << ": left alone (a symbolic link to " << to << ", not written by kivaned)\n";
    }
  } else if (!S_ISREG(st.st_mode)) {
    out << conf << ": left alone (not a regular file)\n";
  } else if (Result<std::string> text = readSmallFile(conf, 1 << 20); !text) {
    problem(text.error().message());
  } else if (!startsWith(*text, generatedHeader)) {
    out << conf << ": left alone (not written by kivaned)\n";
  } else if (Result<std::string> backup = readSmallFile(paths.backup, 1 << 20); !backup) {
    if (backup.error().is(ENOENT)) {
      problem(conf + " carries kivaned's header, but there is no backup " + paths.backup +
              "; left alone");
    } else {
      problem(backup.error().message() + "; " + conf + " left alone");
    }
  } else if (backup->empty()) {
    std::optional<Reply> removed = call("removeResolvConf", {});
    if (!removed) return connectionLost();
    if (removed->ok) {
      out << conf << ": removed (there was none before kivaned wrote it: " << paths.backup
          << " is empty)\n";
    } else {
      problem(removed->error);
    }
  } else {
    std::optional<Reply> written = call("writeResolvConf", {{"content", *backup}});
    if (!written) return connectionLost();
    if (written->ok) {
      out << conf << ": restored from " << paths.backup << "\n";
    } else {
      problem(written->error);
    }
  }
  return failed ? exitNotOk : exitOk;
}

// Options may appear anywhere among the words. -h, --help, --version and the completion options
// print and return at once, so nothing after them is checked. The remaining work is dispatched in
// order: --raw, then help, then recover, then a method call.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string socket = defaultSocketPath;
  bool jsonOutput = false;
  std::optional<std::string> raw;
  std::vector<std::string> words;
  auto usageError = [&](const std::string& text, const std::string& topic = "--help") {
    err << "kivanectl: " << text << "\n"
        << "Try 'kivanectl " << topic << "'.\n";
    return exitUsage;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // No key begins with '-', so options may stand anywhere.
    if (a.empty() || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    // Takes --name=VALUE or --name VALUE, and the second form consumes the next argument even when
    // it starts with '-'. --socket= gives an empty path, which connectOnce refuses later.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
      if (a == name && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "-h" || a == "--help") {
      out << usageText();
      return exitOk;
    } else if (a == "--version") {
      out << "kivanectl " << clientVersion << "\n";
      return exitOk;
    } else if (a == "--json") {
      jsonOutput = true;
    } else if (a == "--socket" || startsWith(a, "--socket=")) {
      std::optional<std::string> v = value("--socket");
      if (!v) return usageError("--socket needs a path");
      socket = *v;
    } else if (a == "--raw" || startsWith(a, "--raw=")) {
      std::optional<std::string> v = value("--raw");
      if (!v) return usageError("--raw needs a JSON request");
      raw = *v;
    } else if (a == "--list-methods") {
      // For shell completion.
      for (const MethodInfo& m : methodTable()) out << m.name << "\n";
      out << recoverCommand << "\n" << helpCommand << "\n";
      return exitOk;
    } else if (a == "--list-params" && i + 1 < args.size()) {
      if (const MethodInfo* m = findMethod(args[i + 1])) {
        for (const ParamInfo& p : m->params) out << p.name << "\n";
      }
      return exitOk;
    } else if (a == "--list-values" && i + 2 < args.size()) {
      if (const MethodInfo* m = findMethod(args[i + 1])) {
        if (const ParamInfo* p = findParam(*m, args[i + 2])) {
          for (const std::string& c : p->choices) out << c << "\n";
        }
      }
      return exitOk;
    } else {
      return usageError("unknown option " + quote(a));
    }
  }

  if (raw) {
    // The JSON is only checked here; the original text is sent unchanged, not rewritten.
    if (!words.empty()) return usageError("--raw sends its request alone; drop " + quote(words[0]));
    Result<json::Value> parsed = json::parse(*raw);
    if (!parsed) return usageError("--raw needs a JSON value: " + parsed.error().message());
    SocketSession session(socket);
    auto reply = session.send(*raw);
    if (!reply) {
      err << reply.error().message << "\n";
      return exitUsage;
    }
    // --json prints the reply line whether or not it says ok; in either mode, a reply that is not
    // ok has its error written to err.
    if (jsonOutput) {
      out << reply->line << "\n";
    } else if (reply->ok) {
      out << renderData(reply->data);
    }
    if (!reply->ok) err << reply->error << "\n";
    return reply->ok ? exitOk : exitNotOk;
  }

  if (words.empty()) return usageError("no method given");
  const std::string& name = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());

  if (name == helpCommand) {
    if (rest.empty()) {
      out << usageText();
      return exitOk;
    }
    if (rest.size() > 1) return usageError("help takes one method");
    if (rest[0] == recoverCommand) {
      out << "recover: Put the machine back after a VPN client died and left it cut off.\n\n"
             "Usage: kivanectl recover\n\n"
             "Stops the tunnel engine (stopTunnel), removes table inet kivane with the kill\n"
             "switch and the managed rules (disableKillSwitch), and, while /etc/resolv.conf\n"
             "still begins with kivaned's header, restores it from /etc/resolv.conf.kivane.bak\n"
             "(writeResolvConf), or removes it when that backup is empty (removeResolvConf).\n"
             "Anything else is left as it is. Prints what it did; exit status 1 when something\n"
             "could not be put back.\n";
      return exitOk;
    }
    const MethodInfo* m = findMethod(rest[0]);
    if (!m) return usageError("no method " + quote(rest[0]));
    out << methodHelp(*m);
    return exitOk;
  }

  if (name == recoverCommand) {
    if (!rest.empty()) return usageError("recover takes no parameters");
    // recover prints its own text lines, so --json is refused rather than ignored.
    if (jsonOutput) return usageError("--json does not apply to recover");
    SocketSession session(socket);
    // A default-constructed RecoverPaths supplies the paths recover works on.
    return recover(session, RecoverPaths{}, out, err);
  }

  const MethodInfo* method = findMethod(name);
  if (!method) {
    return usageError("no method " + quote(name) + " (kivanectl --help lists them; --raw sends " +
                      "any request)");
  }
  Result<json::Object> params = buildParams(*method, rest);
  // Errors about parameters point to this method's help instead of --help.
  const std::string topic = "help " + method->name;
  if (!params) return usageError(params.error().message(), topic);
  for (const ParamInfo& p : method->params) {
    // Only presence is checked: a raw value of any type satisfies a required parameter, and its
    // type is not checked here.
    if (p.required && !params->count(p.name)) {
      return usageError(method->name + " needs " + p.name + "= (" + p.help + ")", topic);
    }
  }

  SocketSession session(socket);
  auto reply = session.call(method->name, *params);
  if (!reply) {
    err << reply.error().message << "\n";
    return exitUsage;
  }
  if (jsonOutput) {
    out << reply->line << "\n";
  } else if (reply->ok) {
    out << renderData(reply->data);
  }
  if (!reply->ok) err << reply->error << "\n";
  return reply->ok ? exitOk : exitNotOk;
}

}  // namespace kivane::ctl
