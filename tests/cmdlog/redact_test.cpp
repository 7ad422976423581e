// Command-line redaction: one table of argument vectors and what is stored of them, plus the
// quoting of the audit log's text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/redact.hpp"

namespace {

using ot::audit::is_secret_name;
using ot::audit::quote_argument;
using ot::audit::redact_command_line;
using ot::audit::redact_value;
using ot::audit::redacted_command_text;

using Args = std::vector<std::string>;

struct Case {
  const char* what;
  Args in;
  Args out;
};

const Case kCases[] = {
    // Options named by a secret word.
    {"secret option takes the next argument",
     {"tool", "--token", "abc", "x"},
     {"tool", "--token", "[REDACTED]", "x"}},
    {"secret option with =", {"tool", "--api-key=abc=def"}, {"tool", "--api-key=[REDACTED]"}},
    {"single dash with =", {"tool", "-password=abc"}, {"tool", "-password=[REDACTED]"}},
    {"single dash with a harmless name", {"tool", "-k=v"}, {"tool", "-k=v"}},
    {"author is never secret",
     {"git", "--author", "Ann", "--authorization=x"},
     {"git", "--author", "Ann", "--authorization=x"}},
    {"a secret-named file option keeps its path",
     {"tool", "--password-file", "/p"},
     {"tool", "--password-file", "/p"}},
    {"no- option lets the next argument through",
     {"tool", "--no-password", "plain"},
     {"tool", "--no-password", "plain"}},
    {"a missing value is skipped",
     {"tool", "--token", "--verbose", "x"},
     {"tool", "--token", "--verbose", "x"}},
    {"lower-casing reaches non-ASCII capitals (Kelvin sign)",
     {"tool", "--\u212Aey", "v"},
     {"tool", "--\u212Aey", "[REDACTED]"}},
    // The value of a secret option is hidden whole, colon or not.
    {"secret option value with a colon",
     {"tool", "--password", "a:b"},
     {"tool", "--password", "[REDACTED]"}},
    {"auth option value user:password",
     {"tool", "--auth", "admin:pw"},
     {"tool", "--auth", "[REDACTED]"}},
    // Users and passwords.
    {"curl -u keeps the user",
     {"curl", "-u", "me:pw", "https://h"},
     {"curl", "-u", "me:[REDACTED]", "https://h"}},
    {"--user keeps the user",
     {"/usr/bin/curl", "--user", "me:pw"},
     {"/usr/bin/curl", "--user", "me:[REDACTED]"}},
    {"curl -u without a password", {"curl", "-u", "me"}, {"curl", "-u", "[REDACTED]"}},
    {"curl -U hides the proxy password", {"curl", "-U", "me:pw"}, {"curl", "-U", "me:[REDACTED]"}},
    {"--proxy-user hides the proxy password",
     {"curl", "--proxy-user", "me:pw"},
     {"curl", "--proxy-user", "me:[REDACTED]"}},
    {"-u of another program is not curl's", {"sort", "-u", "a:b"}, {"sort", "-u", "a:b"}},
    {"--user= keeps the user",
     {"curl", "--user=me:pw", "--proxy-user=p:q"},
     {"curl", "--user=me:[REDACTED]", "--proxy-user=p:[REDACTED]"}},
    {"--user= without a password, and empty",
     {"curl", "--user=me", "--user="},
     {"curl", "--user=[REDACTED]", "--user="}},
    {"curl -u and -U with the value attached",
     {"curl", "-ume:pw", "-Ume:p:w", "-ume"},
     {"curl", "-ume:[REDACTED]", "-Ume:[REDACTED]", "-u[REDACTED]"}},
    {"attached -u of another program is not curl's", {"sort", "-ume:pw"}, {"sort", "-ume:pw"}},
    {"sshpass -p, given apart and attached",
     {"sshpass", "-p", "pw", "ssh", "h"},
     {"sshpass", "-p", "[REDACTED]", "ssh", "h"}},
    {"sshpass -p attached, in a group of letters, and a value that starts with a dash",
     {"/usr/bin/sshpass", "-ppw", "-vp-x", "-v", "-p", "-y", "ssh", "h"},
     {"/usr/bin/sshpass", "-p[REDACTED]", "-vp[REDACTED]", "-v", "-p", "[REDACTED]", "ssh", "h"}},
    {"sshpass: the command's own -p and the values of -f and -P are not passwords",
     {"sshpass", "-f", "-p", "-Pprompt", "ssh", "-p", "2222", "h"},
     {"sshpass", "-f", "-p", "-Pprompt", "ssh", "-p", "2222", "h"}},
    {"docker login -p, given apart and attached",
     {"docker", "login", "-u", "-p", "-p", "pw", "-ppw", "-p=pw", "reg.example"},
     {"docker", "login", "-u", "-p", "-p", "[REDACTED]", "-p[REDACTED]", "-p[REDACTED]",
      "reg.example"}},
    {"docker login --password, with a dashed value and after global options",
     {"docker", "-H", "login", "--context=c", "login", "--password", "-x", "--password=pw"},
     {"docker", "-H", "login", "--context=c", "login", "--password", "[REDACTED]",
      "--password=[REDACTED]"}},
    {"docker --password-stdin stays as it was",
     {"docker", "login", "--password-stdin", "-u", "me"},
     {"docker", "login", "--password-stdin", "-u", "me"}},
    {"docker -p outside login publishes a port",
     {"docker", "run", "-p", "8080:80", "-p8081:81", "img"},
     {"docker", "run", "-p", "8080:80", "-p8081:81", "img"}},
    // Headers.
    {"curl -H authorization",
     {"curl", "-H", "Authorization: Bearer t"},
     {"curl", "-H", "Authorization: [REDACTED]"}},
    {"curl -H ordinary header",
     {"curl", "-H", "Accept: text/html"},
     {"curl", "-H", "Accept: text/html"}},
    {"--header= and -H with the header attached",
     {"curl", "--header=Authorization: Bearer t", "-HX-Api-Key: k", "-HAccept: */*"},
     {"curl", "--header=Authorization: [REDACTED]", "-HX-Api-Key: [REDACTED]", "-HAccept: */*"}},
    {"--header with a secret name",
     {"x", "--header", "X-Api-Key: k"},
     {"x", "--header", "X-Api-Key: [REDACTED]"}},
    {"header value with a space in its name",
     {"curl", "-H", "a b: c"},
     {"curl", "-H", "[REDACTED]"}},
    {"argument that is a cookie header", {"x", "COOKIE: a=b"}, {"x", "COOKIE: [REDACTED]"}},
    {"x- header with a secret word", {"x", "x-auth-token:v"}, {"x", "x-auth-token: [REDACTED]"}},
    {"a one-letter name is no header", {"x", "a:b"}, {"x", "a:b"}},
    // URLs.
    {"URL password",
     {"git", "clone", "https://me:pw@host/r?x=1"},
     {"git", "clone", "https://me:[REDACTED]@host/r?x=1"}},
    {"URL user only", {"git", "clone", "https://me@host/r"}, {"git", "clone", "https://me@host/r"}},
    {"URL secret query parameter",
     {"curl", "https://h/p?a=1&token=t&&key="},
     {"curl", "https://h/p?a=1&token=[REDACTED]&&key="}},
    {"URL after a non-secret --option=",
     {"x", "--url=https://u:p@h/"},
     {"x", "--url=https://u:[REDACTED]@h/"}},
    // Tools and assignments.
    {"mysql -p with a password",
     {"mysql", "-psecret", "-p", "db"},
     {"mysql", "-p[REDACTED]", "-p", "db"}},
    {"assignment with a secret name",
     {"env", "GITHUB_TOKEN=abc", "A=b"},
     {"env", "GITHUB_TOKEN=[REDACTED]", "A=b"}},
    {"a name with a dot is no assignment", {"x", "my.token=abc"}, {"x", "my.token=abc"}},
    {"empty value of an assignment stays", {"x", "TOKEN="}, {"x", "TOKEN="}},
};

TEST(RedactCommandLine, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(redact_command_line(c.in), c.out) << c.what;
  }
  EXPECT_TRUE(redact_command_line({}).empty());
}

TEST(RedactCommandLine, SecretNamesAndQueryPieces) {
  EXPECT_TRUE(is_secret_name("DB_PASSWD"));
  EXPECT_TRUE(is_secret_name("Private-Key"));
  EXPECT_FALSE(is_secret_name("AUTHORIZED"));
  EXPECT_FALSE(is_secret_name("name"));
  EXPECT_EQ(redact_value("sig=abc"), "sig=abc");
  EXPECT_EQ(redact_value("signature=abc"), "signature=[REDACTED]");
  EXPECT_EQ(redact_value("token="), "token=");
  EXPECT_EQ(redact_value("token"), "token");
}

TEST(RedactCommandLine, AuditTextQuotesWhatAShellWouldSplit) {
  EXPECT_EQ(quote_argument(""), "''");
  EXPECT_EQ(quote_argument("a-b_c./:=@,+%[]~"), "a-b_c./:=@,+%[]~");
  EXPECT_EQ(quote_argument("it's here"), "'it'\\''s here'");
  EXPECT_EQ(redacted_command_text({}), "");
  EXPECT_EQ(redacted_command_text({"curl", "-u", "me:pw", "a b"}), "curl -u me:[REDACTED] 'a b'");
}

}  // namespace
