#pragma once

#include <string>

// How a monitor checks its target; the target text alone decides, so the settings document
// keeps its form.
enum class CheckKind
{
    Ping,    // a host name or dotted address
    Tcp,     // tcp://host:port
    Http,    // http://[user:password@]host[:port][/path][#options]
    Https,   // https://[user:password@]host[:port][/path][#options]
    Invalid  // anything else: never checked, never cycles a relay
};

// A target read once. Invalid targets carry the reason in Problem; the service's --check,
// the monitor editor and the manager's start all judge a target by this one parser.
struct CheckTarget
{
    CheckKind Kind = CheckKind::Invalid;
    std::string Host;
    int Port = 0;      // 0 for a ping
    // HTTP(S): the URL sent, without credentials or the part after '#', which only says
    // what answered means and never leaves the program.
    std::string Url;
    std::string User;       // basic authentication, decoded; empty when none
    std::string Password;
    bool AnyStatus = false;     // "#status=any": any HTTP status means the device is alive
    std::string Fingerprint;    // "#sha256=…": the certificate's SHA-256, 64 lower-case hex digits
    std::string Problem;        // why the target is Invalid, for a person
};

CheckTarget ParseCheckTarget(const std::string& text);
// The text with every password of a URL in it replaced by "***" ("http://admin:***@host/").
// For anything that leaves the settings file: log lines, the broker, windows. Works on a
// target or on a whole document.
std::string MaskCredentials(const std::string& text);
// "ping", "tcp", "http", "https" or "invalid", as the broker shows it.
const char* CheckKindName(CheckKind kind);
// The accepted forms with examples, for a tooltip or an error line.
extern const char* const CheckTargetForms;
