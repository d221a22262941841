// SPDX-License-Identifier: MIT
// quorix: sends requests to a Manager through the client library and prints the outcome.
//   quorix send FILE|-          a request document from a file or standard input
//   quorix send FILE...         several files, N at a time with -j N
//   quorix status [HOST[:PORT]] a status request
// The reply goes to standard output, a failure's summary and fault to standard error, and the
// exit status tells the class of the result code (see --help and quorix(1)).
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "edit.h"
#include "library_log.h"
#include "quorix.h"

#ifndef QUORIX_VERSION
// Fallback for builds that do not define the macro themselves; --version then prints "quorix
// unknown".
#define QUORIX_VERSION "unknown"
#endif

namespace {

const char kProgram[] = "quorix";

// Exit statuses: one per class of result code, and one for mistakes made before any request.
enum Exit {
  kSuccess = 0,
  kFault = 1,       // QUORIXTRY_AGAIN
  // Also the status after a successful call whose reply cannot be taken from the library or
  // written out, so 2 does not prove that no request was sent.
  kUsage = 2,       // bad option or argument, unreadable input, unwritable output
  kRefused = 3,     // QUORIXCONNREFUSED
  kTimedOut = 4,    // QUORIXTIMEDOUT
  kBadArgument = 5, // QUORIXEFAULT
  kNotReady = 6,    // QUORIXSYSNOTREADY, QUORIXNOTINITIALISED, QUORIXDOWN
  // Used when find_code returns null for a result code.
  kUnknown = 7,     // any other code
};

// One row per known result code: value is matched against the library's return value, name and
// text go into the summary line, and exit becomes the process status.
struct Code {
  int value;
  const char *name;
  const char *text;
  Exit exit;
};

const Code kCodes[] = {
    {0, "success", "Success", kSuccess},
    {QUORIXEFAULT, "QUORIXEFAULT", "Bad argument", kBadArgument},
    {QUORIXDOWN, "QUORIXDOWN", "Quorix subsystem is down", kNotReady},
    {QUORIXTIMEDOUT, "QUORIXTIMEDOUT", "Request timed out", kTimedOut},
    {QUORIXCONNREFUSED, "QUORIXCONNREFUSED", "Quorix manager unavailable", kRefused},
    {QUORIXSYSNOTREADY, "QUORIXSYSNOTREADY", "Quorix subsystem unavailable", kNotReady},
    {QUORIXNOTINITIALISED, "QUORIXNOTINITIALISED", "Successful Quorix startup not yet performed",
     kNotReady},
    {QUORIXTRY_AGAIN, "QUORIXTRY_AGAIN", "Server error", kFault},
    {QUORIXINPROGRESS, "QUORIXINPROGRESS", "Call in progress", kUnknown},
};

// Linear search by value. The result points into the static table, so it stays valid and must not
// be freed; it is null for an unlisted code, which callers have to check.
const Code *find_code(int value) {
  for (const Code &c : kCodes)
    if (c.value == value)
      return &c;
  return nullptr;
}

void usage(FILE *out) {
  std::fprintf(
      out,
      "usage: quorix [OPTIONS] send FILE...|-\n"
      "       quorix [OPTIONS] status [HOST[:PORT]]\n"
      "\n"
      "Sends requests to a Quorix Manager and writes their replies.\n"
      "  send FILE|-        send the request document in FILE (- for standard input); the\n"
      "                     request names its Manager (<server host=\"name:port\"/>)\n"
      "  send FILE...       send each file; the replies follow each other on standard output\n"
      "                     in the order of the files\n"
      "  status [HOST[:PORT]]  send a status request (default Manager: localhost:3380)\n"
      "\n"
      "Options:\n"
      "  -t, --timeout SECONDS  time for the whole call (default 30; 0: no limit)\n"
      "  -r, --raw              raw mode: write the reply data unpacked in the reply format\n"
      "                         (XML, HTML, WML, plain text), and faults as error pages\n"
      "  -F, --format NAME      ask for reply format NAME: xml, html, wml, plain\n"
      "  -m, --manager HOST[:PORT]  send to this Manager (send: sets the request's server host);\n"
      "                         https://HOST:PORT reaches it over TLS\n"
      "      --cacert FILE      trust the CA certificates in FILE (PEM) for TLS, not the\n"
      "                         system's (as QUORIX_CA_FILE does)\n"
      "  -o, --reply FILE       write the reply to FILE (default -: standard output)\n"
      "  -e, --fault FILE       write the fault document to FILE (- : standard error); without\n"
      "                         it, a Manager's fault goes to standard error\n"
      "  -L, --log FILE         write the library's log to FILE\n"
      "  -l, --log-level N      0 nothing, 1 errors, 2 warnings, 5 requests, 6 replies\n"
      "                         (default 5 with --log)\n"
      "  -d, --dump DIR         dump every request and reply into the folder DIR\n"
      "  -j, --parallel N       send: N requests at once, each in a session of its own\n"
      "                         (default 1; 1 to 1024)\n"
      "  -v, --verbose          show each step of the call on standard error as it happens\n"
      "                         (resolving, connecting, sending, waiting, receiving), with\n"
      "                         the seconds since the call began\n"
      "  --profile NAME         how requests are written: classic (default, what the Managers\n"
      "                         that exist expect) or standard (CR LF, no half-close, the SOAP\n"
      "                         1.1 envelope, for HTTP servers and SOAP toolkits); default\n"
      "                         from QUORIX_PROFILE\n"
      "  --proxy URL            send through the HTTP proxy http://HOST:PORT (default: the\n"
      "                         environment's http_proxy, https_proxy and no_proxy)\n"
      "  --noproxy              send to the Manager directly, whatever the environment says\n"
      "  --proxy-tunnel         reach the Manager through a CONNECT tunnel of the proxy\n"
      "  -h, --help             show this help and exit\n"
      "  -V, --version          show the version and exit\n"
      "\n"
      "Exit status:\n"
      "  0  success: the reply was written\n"
      "  1  QUORIXTRY_AGAIN (11002) the Manager, or the way to it, answered with a fault\n"
      "  2  usage error: bad option or argument, unreadable request, unwritable output\n"
      "  3  QUORIXCONNREFUSED (10061) the Manager cannot be reached\n"
      "  4  QUORIXTIMEDOUT (10060) the answer did not come in time\n"
      "  5  QUORIXEFAULT (10014) bad argument, or no text came back\n"
      "  6  QUORIXSYSNOTREADY (10091), QUORIXNOTINITIALISED (10093), QUORIXDOWN (10050):\n"
      "     the library could not start\n"
      "  7  any other result code: QUORIXINPROGRESS (10036), which these calls never give\n"
      "A failed call prints one line on standard error: the result code's name, value and\n"
      "text, and the fault's text, and when the Manager could not be reached or did not\n"
      "answer in time, what happened (\"connect to 127.0.0.1 port 1: Connection refused\");\n"
      "with several files it names the file, and the exit status is that of the first file\n"
      "that failed.\n");
}

// For mistakes on the command line: adds a pointer to --help and ends the process. The noreturn
// mark lets parse() call it without a break or return after it.
[[noreturn]] void fail_usage(const std::string &message) {
  std::fprintf(stderr, "%s: %s (see quorix --help)\n", kProgram, message.c_str());
  std::exit(kUsage);
}

// Same exit status as fail_usage, without the --help hint, for trouble with files or the request's
// content. It exits directly, so run() calls it only before quorixStartup; later failures set a
// status instead, so that quorixCleanup still runs.
[[noreturn]] void fail_local(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", kProgram, message.c_str());
  std::exit(kUsage);
}

struct Options {
  std::string command;
  std::string argument; // the request file, or the status Manager
  bool has_argument = false;
  std::vector<std::string> files; // every request file of send
  int parallel = 1;
  bool parallel_given = false;
  int timeout = 30;
  bool raw = false;
  std::string format;
  std::string manager;
  std::string reply = "-";
  std::string fault;
  bool fault_given = false;
  std::string log;
  int log_level = -1;
  std::string dump;
  bool verbose = false;
  std::string profile; // "" : as QUORIX_PROFILE says
  std::string proxy;
  bool noproxy = false;
  bool tunnel = false;
};

// Long options without a short form.
enum { kProfileOption = 256, kProxyOption, kNoProxyOption, kTunnelOption };

// Strict decimal parse of the whole string into low..high; on failure out keeps its old value.
// With the limits 0 and 6, "5" passes, while "7", "5x" and "" are rejected.
bool parse_int(const char *text, long low, long high, int *out) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // good input.
  errno = 0;
  long value = std::strtol(text, &end, 10);
  // end == text means no digits were found, and a non-zero *end means something follows them, as
  // in "30s". The range check also makes the cast to int below lossless, as long as callers pass
  // limits that fit an int.
  if (errno || end == text || *end || value < low || value > high)
    return false;
  *out = static_cast<int>(value);
  return true;
}

// Why a Manager named as HOST[:PORT] (or https://HOST[:PORT]) cannot be one, or "": the host a
// name of letters, digits, dots, hyphens and underscores, or an IPv6 address in brackets; the
// port a number from 1 to 65535.
std::string manager_problem(const std::string &written) {
  const bool https = strncasecmp(written.c_str(), "https://", 8) == 0;
  const std::string text = https ? written.substr(8) : written;
  std::string port;
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1 ||
        text.find_first_not_of("0123456789abcdefABCDEF:.%", 1) < close)
      return "bad IPv6 address in '" + text + "'";
    if (close + 1 < text.size() && text[close + 1] != ':')
      return "bad host '" + text + "'";
    colon = close + 1 < text.size() ? close + 1 : std::string::npos;
  } else {
    colon = text.find(':');
    if (colon == 0 ||
        text.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") < colon)
      return "bad host '" + text.substr(0, colon) + "'";
  }
  if (colon != std::string::npos) {
    port = text.substr(colon + 1);
    int number = 0;
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
        !parse_int(port.c_str(), 1, 65535, &number))
      return "bad port '" + port + "' (a number from 1 to 65535)";
  }
  return "";
}

// The folder that will hold path can take a new file, or path itself can be written.
bool writable(const std::string &path) {
  // An existing file is judged by its own permission, because rewriting it creates no new entry in
  // the folder.
  if (access(path.c_str(), F_OK) == 0)
    return access(path.c_str(), W_OK) == 0;
  size_t slash = path.rfind('/');
  // "reply.xml" gives ".", "/reply.xml" gives "/", and "out/reply.xml" gives "out". The root case
  // is separate because cutting at slash 0 would leave an empty name.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  // Creating an entry in a folder takes search permission as well as write permission.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         access(dir.c_str(), W_OK | X_OK) == 0;
}

Options parse(int argc, char **argv) {
  static const option kLong[] = {{"timeout", required_argument, nullptr, 't'},
                                 {"raw", no_argument, nullptr, 'r'},
                                 {"format", required_argument, nullptr, 'F'},
                                 {"manager", required_argument, nullptr, 'm'},
                                 {"reply", required_argument, nullptr, 'o'},
                                 {"fault", required_argument, nullptr, 'e'},
                                 {"log", required_argument, nullptr, 'L'},
                                 {"log-level", required_argument, nullptr, 'l'},
                                 {"dump", required_argument, nullptr, 'd'},
                                 {"parallel", required_argument, nullptr, 'j'},
                                 {"profile", required_argument, nullptr, kProfileOption},
                                 {"proxy", required_argument, nullptr, kProxyOption},
                                 {"noproxy", no_argument, nullptr, kNoProxyOption},
                                 {"proxy-tunnel", no_argument, nullptr, kTunnelOption},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'V'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"cacert", required_argument, nullptr, 'C'},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "t:rF:m:o:e:L:l:d:j:hVv", kLong, nullptr)) != -1) {
    switch (c) {
    case 't':
      if (!parse_int(optarg, 0, INT_MAX, &o.timeout))
        fail_usage(std::string("timeout '") + optarg + "' is not a whole number of seconds");
      break;
    case 'r':
      o.raw = true;
      break;
    case 'F':
      o.format = cli::reply_format(optarg);
      if (o.format.empty())
        fail_usage(std::string("unknown reply format '") + optarg + "' (xml, html, wml or plain)");
      break;
    case 'C':
      if (access(optarg, R_OK) != 0)
        fail_usage(std::string("cannot read CA file '") + optarg + "'");
      // The library takes it from the environment when it starts, for every call and session.
      setenv("QUORIX_CA_FILE", optarg, 1);
      break;
    case 'm':
      if (!*optarg)
        fail_usage("--manager needs HOST[:PORT]");
      if (!manager_problem(optarg).empty())
        fail_usage("--manager " + std::string(optarg) + ": " + manager_problem(optarg));
      o.manager = optarg;
      break;
    case 'o':
      o.reply = optarg;
      break;
    case 'e':
      o.fault = optarg;
      o.fault_given = true;
      break;
    case 'L':
      o.log = optarg;
      break;
    case 'l':
      if (!parse_int(optarg, 0, 6, &o.log_level))
        fail_usage(std::string("log level '") + optarg + "' is not a number from 0 to 6");
      break;
    case 'd':
      o.dump = optarg;
      break;
    case 'j':
      if (!parse_int(optarg, 1, 1024, &o.parallel))
        fail_usage(std::string("parallel '") + optarg + "' is not a number from 1 to 1024");
      o.parallel_given = true;
      break;
    case 'v':
      o.verbose = true;
      break;
    case kProfileOption:
      if (std::strcmp(optarg, "standard") != 0 && std::strcmp(optarg, "classic") != 0)
        fail_usage(std::string("unknown profile '") + optarg + "' (classic or standard)");
      o.profile = optarg;
      break;
    case kProxyOption:
      if (!*optarg)
        fail_usage("--proxy needs http://HOST:PORT");
      o.proxy = optarg;
      break;
    case kNoProxyOption:
      o.noproxy = true;
      break;
    case kTunnelOption:
      o.tunnel = true;
      break;
    case 'h':
      usage(stdout);
      std::exit(kSuccess);
    case 'V':
      std::printf("quorix %s\n", QUORIX_VERSION);
      std::exit(kSuccess);
    case ':':
      fail_usage(std::string("option ") + argv[optind - 1] + " needs a value");
    default:
      if (optopt >= kProfileOption)
        fail_usage(std::string("option ") + argv[optind - 1] + " needs a value");
      if (optopt && std::strchr("tFmoeLldj", optopt))
        fail_usage(std::string("option -") + static_cast<char>(optopt) + " needs a value");
      if (optopt)
        fail_usage(std::string("unknown option -") + static_cast<char>(optopt));
      fail_usage(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind >= argc)
    fail_usage("no command given: send or status");
  o.command = argv[optind++];
  if (o.command != "send" && o.command != "status")
    fail_usage("unknown command '" + o.command + "' (send or status)");
  if (optind < argc) {
    o.argument = argv[optind];
    o.has_argument = true;
  }
  if (o.command == "send")
    o.files.assign(argv + optind, argv + argc);
  else if (optind + 1 < argc)
    fail_usage(std::string("unexpected argument '") + argv[optind + 1] + "'");
  if (o.command == "send" && !o.has_argument)
    fail_usage("send needs a request file (or - for standard input)");
  if (o.files.size() > 1) {
    for (const std::string &file : o.files)
      if (file == "-")
        fail_usage("standard input (-) can be sent only alone");
    if (o.reply != "-")
      fail_usage("--reply FILE takes one reply: with several files the replies go to standard "
                 "output");
    if (o.fault_given && o.fault != "-")
      fail_usage("--fault FILE takes one fault: with several files the faults go to standard "
                 "error");
  }
  if (o.parallel_given && o.command != "send")
    fail_usage("--parallel is for send");
  if (o.command == "status" && o.has_argument && !o.manager.empty())
    fail_usage("name the Manager once: either --manager or the status argument");
  if (o.command == "status" && o.has_argument && o.argument.empty())
    fail_usage("status needs a non-empty HOST[:PORT]");
  if (o.command == "status" && o.has_argument && !manager_problem(o.argument).empty())
    fail_usage("status " + o.argument + ": " + manager_problem(o.argument));
  if (o.command == "status" && !o.manager.empty()) {
    o.argument = o.manager;
    o.has_argument = true;
  }
  if (o.log_level >= 0 && o.log.empty())
    fail_usage("--log-level needs --log FILE");
  if (o.verbose && !o.log.empty())
    fail_usage("--verbose shows the library's log: it does not go with --log");
  if (o.verbose && o.files.size() > 1)
    fail_usage("--verbose follows one call: send one file");
  if (o.noproxy && !o.proxy.empty())
    fail_usage("either --proxy or --noproxy");
  return o;
}

// Reads a whole file, or standard input for "-".
bool read_all(const std::string &path, std::string *out, int *error) {
  // Descriptor 0 is borrowed for "-", which is why both exits below close only a descriptor opened
  // here.
  int fd = path == "-" ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data is not an error; the read is simply repeated.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *error = errno;
      if (fd != 0)
        close(fd);
      return false;
    }
    if (n == 0)
      break;
    // Appends to what out already holds, so callers pass an empty string. After a read error out
    // may hold the first part of the file, and only the return value tells.
    out->append(buffer, static_cast<size_t>(n));
  }
  if (fd != 0)
    close(fd);
  return true;
}

// Loops because write may take only part of the data: if 60 of 100 bytes go out, the next round
// starts at offset 60 with 40 left. Empty text succeeds without a write.
bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Zero counts as failure too, since a write that makes no progress would otherwise loop
    // forever.
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Takes the last reply or fault out of the library. The library hands it over only into a file,
// so it goes through a file in a private folder that is removed before returning; termination
// signals wait until the folder is gone. False when there is none (or it cannot be had).
bool take_text(int (*write_last)(const char *), std::string *text) {
  sigset_t blocked, saved;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&blocked, s);
  sigprocmask(SIG_BLOCK, &blocked, &saved);
  const char *base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/quorix.XXXXXX";
  bool ok = false;
  if (mkdtemp(&dir[0])) {
    std::string path = dir + "/text";
    int error = 0;
    ok = write_last(&path[0]) == 0 && read_all(path, text, &error);
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return ok;
}

// Writes text to path ("-": the stream fd). False when it cannot be written.
bool deliver(const std::string &path, int fd, const std::string &text) {
  if (path == "-")
    return write_all(fd, text);
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0)
    return false;
  bool ok = write_all(out, text);
  // Some file systems report a failed write only at close, so its result counts. close stands
  // first so that it also runs when write_all failed.
  return close(out) == 0 && ok;
}

// Checks that the request file path ("-": standard input) can be read, and reads and edits it
// when --manager or --format asks for it. A mistake ends the program before any request.
cli::Request prepare(const Options &o, const std::string &path) {
  cli::Request request;
  request.path = path;
  if (path != "-") {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      fail_local("cannot read request file '" + path + "': Is a directory");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      fail_local("cannot read request file '" + path + "': " + std::strerror(errno));
    close(fd);
  }
  if (!o.manager.empty() || !o.format.empty()) {
    int error = 0;
    if (!read_all(path, &request.text, &error))
      fail_local("cannot read request " +
                 (path == "-" ? std::string("from standard input") : "file '" + path + "'") + ": " +
                 std::strerror(error));
    if (!o.manager.empty() && !cli::set_manager(&request.text, o.manager))
      fail_local("cannot name the Manager: the request has no quorixrequest element");
    if (!o.format.empty() && !cli::set_attribute(&request.text, "requestdata", "format", o.format))
      fail_local("cannot set the reply format: the request has no requestdata element");
    request.edited = true;
  }
  return request;
}

// Writes what a call left where the options say: the reply, or the fault and one summary line
// that starts with what (the command, or the command and its file). Returns the exit status.
int report(const Options &o, const std::string &what, const cli::Outcome &out,
           const std::string &reason = "") {
  if (out.rc == 0) {
    if (!out.has_text) {
      std::fprintf(stderr, "%s: the reply could not be taken from the library\n", kProgram);
      return kUsage;
    }
    if (!deliver(o.reply, 1, out.text)) {
      std::fprintf(stderr, "%s: cannot write the reply to '%s': %s\n", kProgram,
                   o.reply == "-" ? "standard output" : o.reply.c_str(), std::strerror(errno));
      return kUsage;
    }
    return kSuccess;
  }
  const Code *code = find_code(out.rc);
  // A Manager's fault is the answer itself; the library's own faults say no more than the
  // summary line, so they are written only where --fault asks.
  if (out.has_text && (o.fault_given || out.rc == QUORIXTRY_AGAIN)) {
    std::string target = o.fault_given ? o.fault : "-";
    std::string fault = out.text;
    if (target == "-" && !fault.empty() && fault.back() != '\n')
      fault += '\n';
    if (!deliver(target, 2, fault))
      std::fprintf(stderr, "%s: cannot write the fault to '%s': %s\n", kProgram, target.c_str(),
                   std::strerror(errno));
  }
  std::string text = out.has_text ? cli::fault_text(out.text) : "";
  // What happened on the way, for a Manager that could not be reached or did not answer.
  const bool told = !reason.empty() && (out.rc == QUORIXCONNREFUSED || out.rc == QUORIXTIMEDOUT);
  std::fprintf(stderr, "%s: %s failed: %s (%d) %s%s%s%s%s%s\n", kProgram, what.c_str(),
               code ? code->name : "unknown result code", out.rc,
               code ? quorixResultText(out.rc) : "", text.empty() ? "" : ": ", text.c_str(),
               told ? " (" : "", told ? reason.c_str() : "", told ? ")" : "");
  return code ? code->exit : kUnknown;
}

// Checks what every call needs, before any is made.
void check_outputs(const Options &o) {
  if (!o.dump.empty()) {
    struct stat st {};
    if (stat(o.dump.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      fail_local("dump folder '" + o.dump + "' is not a folder");
    if (access(o.dump.c_str(), W_OK | X_OK) != 0)
      fail_local("dump folder '" + o.dump + "' cannot be written");
  }
  if (!o.log.empty() && !writable(o.log))
    fail_local("log file '" + o.log + "' cannot be written");
  if (o.reply != "-" && !writable(o.reply))
    fail_local("reply file '" + o.reply + "' cannot be written");
  if (o.fault_given && o.fault != "-" && !writable(o.fault))
    fail_local("fault file '" + o.fault + "' cannot be written");
}

bool environment_has(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

// How the options send: the log, the dumps, the time limit, raw mode, the proxy (the one given,
// or the environment's unless --noproxy) and --verbose.
cli::BatchSettings batch_settings(const Options &o) {
  cli::BatchSettings settings;
  settings.log = o.log;
  settings.log_level = o.log_level >= 0 ? o.log_level : 5;
  settings.dump = o.dump;
  settings.timeout = o.timeout;
  settings.raw = o.raw;
  settings.proxy = o.proxy;
  settings.proxy_from_env = !o.noproxy && o.proxy.empty();
  settings.tunnel = o.tunnel;
  settings.verbose = o.verbose;
  return settings;
}

// Whether a call goes through a proxy (given, or named by the environment), and so through a
// session, which has the proxy settings the process's own calls lack.
bool through_proxy(const Options &o) {
  if (o.noproxy)
    return false;
  if (!o.proxy.empty())
    return true;
  for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
    if (environment_has(name))
      return true;
  return false;
}

// The profile asked for, as start-up reads it.
void choose_profile(const Options &o) {
  if (!o.profile.empty())
    setenv("QUORIX_PROFILE", o.profile.c_str(), 1);
}

// One call through a proxy (given, or named by the environment), made by a session as each
// file of a send with several is: the process's own calls have no proxy.
int run_through_proxy(const Options &o, const std::string &text, bool edited) {
  cli::Request request;
  request.path = o.argument;
  request.edited = edited;
  request.text = text;
  if (o.command == "status" && !edited) {
    request.text = cli::status_request(o.has_argument ? o.argument : "", "xml");
    request.edited = true;
  }
  const cli::BatchSettings settings = batch_settings(o);

  int status = kSuccess;
  int rc = quorixStartup();
  if (rc == 0 && cli::check_proxy(settings) == QUORIXEFAULT) {
    quorixCleanup();
    fail_local(o.proxy.empty() ? "the proxy that the environment names cannot be used"
                               : "cannot use the proxy '" + o.proxy + "'");
  }
  if (rc != 0) {
    cli::Outcome out;
    out.rc = rc;
    status = report(o, o.command, out);
  } else {
    cli::send_all({request}, 1, settings, [&](size_t, const cli::Outcome &out) {
      status = report(o, o.command, out, out.reason);
    });
  }
  quorixCleanup();
  return status;
}

// Several request files: each worker thread sends with a session of its own, and the outcomes
// are written in the order of the files. The exit status is that of the first file that failed.
int run_several(const Options &o) {
  std::vector<cli::Request> requests;
  for (const std::string &file : o.files)
    requests.push_back(prepare(o, file));
  check_outputs(o);
  const cli::BatchSettings settings = batch_settings(o);

  int status = kSuccess;
  choose_profile(o);
  int rc = quorixStartup();
  if (rc != 0) {
    for (const std::string &file : o.files) {
      cli::Outcome out;
      out.rc = rc;
      int s = report(o, "send '" + file + "'", out);
      status = status == kSuccess ? s : status;
    }
  } else {
    cli::send_all(requests, o.parallel, settings, [&](size_t i, const cli::Outcome &out) {
      int s = report(o, "send '" + o.files[i] + "'", out, out.reason);
      status = status == kSuccess ? s : status;
    });
  }
  quorixCleanup();
  return status;
}

int run(const Options &o) {
  if (o.files.size() > 1)
    return run_several(o);
  // Everything that can be checked before a request is sent is checked here, so that a
  // mistake costs no request.
  std::string request;
  bool edited = false;
  const bool proxied = through_proxy(o) || o.tunnel;
  if (o.command == "send") {
    cli::Request prepared = prepare(o, o.argument);
    request = prepared.text;
    edited = prepared.edited;
    // A session reads no standard input of its own: the request goes in as its text.
    int error = 0;
    if (proxied && !edited && o.argument == "-") {
      if (!read_all("-", &request, &error))
        fail_local(std::string("cannot read request from standard input: ") + std::strerror(error));
      edited = true;
    }
  } else if (o.raw || !o.format.empty()) {
    request =
        cli::status_request(o.has_argument ? o.argument : "", o.format.empty() ? "xml" : o.format);
    edited = true;
  }
  check_outputs(o);

  choose_profile(o);
  if (proxied)
    return run_through_proxy(o, request, edited);
  int rc = quorixStartup();
  cli::LibraryLog log;
  if (rc == 0)
    log.open(o.log, o.log_level >= 0 ? o.log_level : 5, o.verbose);
  if (rc == 0 && !o.dump.empty()) {
    std::string dump = o.dump;
    quorixSetRequestPath(&dump[0]);
    quorixSetFileDump(1);
  }
  if (rc == 0) {
    if (edited) {
      rc = o.raw ? quorixMemRequestRaw(&request[0], o.timeout)
                 : quorixMemRequest(&request[0], o.timeout);
    } else if (o.command == "status") {
      std::string host = o.argument;
      rc = quorixStatusRequest(o.has_argument ? &host[0] : nullptr, o.timeout);
    } else {
      std::string path = o.argument;
      char *file = o.argument == "-" ? nullptr : &path[0];
      rc = o.raw ? quorixFileRequestRaw(file, o.timeout) : quorixFileRequest(file, o.timeout);
    }
  }

  log.close();
  cli::Outcome out;
  out.rc = rc;
  out.has_text = take_text(rc == 0 ? quorixWriteLastReply : quorixWriteLastFault, &out.text);
  int status = report(o, o.command, out, log.reason());
  quorixCleanup();
  return status;
}

} // namespace

int main(int argc, char **argv) {
  // Without this, a reader that closes the pipe early would kill the process. Ignored, the signal
  // becomes a write error that write_all returns and run() reports.
  signal(SIGPIPE, SIG_IGN);
  return run(parse(argc, argv));
}
