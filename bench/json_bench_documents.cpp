// The generated documents the JSON benches share (see json_bench_documents.h).
#include "json_bench_documents.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

namespace jsonbench {

namespace {

// Builds a PEM-shaped block of `lines` rows of 64 characters drawn from the base64 alphabet by
// rng() % 64. The "\\n" puts the two characters of a JSON newline escape into the text, so the
// block can sit inside a JSON string literal of the reply.
std::string pem(std::mt19937_64& rng, int lines) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s = "-----BEGIN CERTIFICATE-----\\n";
  for (int l = 0; l < lines; ++l) {
    for (int i = 0; i < 64; ++i) s.push_back(kB64[rng() % 64]);
    s += "\\n";
  }
  return s + "-----END CERTIFICATE-----\\n";
}

// A login reply: account information plus "open" and "pptp" accounts, each
// with its certificates and a list of cities with servers.
const std::string& loginReply() {
  static const std::string text = [] {
    // The lambda runs once, on the first call, and every later call returns the same string; the
    // fixed seed makes std::mt19937_64, whose output the standard fixes, yield the same bytes on
    // each run.
    std::mt19937_64 rng(42);
    static const char* kCities[] = {"Amsterdam", "Zürich", "New York",  "São Paulo", "Tokyo",
                                    "London",    "Paris",  "Frankfurt", "Toronto",   "Sydney"};
    static const char* kCountries[] = {"NL", "CH", "US", "BR", "JP", "GB", "FR", "DE", "CA", "AU"};
    // In these raw strings `\n` and `\"` stay as backslash sequences, so they reach the decoder as
    // JSON escapes; the opening object ends with a comma because the two family arrays follow.
    std::string s = R"({"success":true,"api_key":"3f2a9c0d7b1e4f5a8c6d2e0b9a7f1c3d",)"
                    R"("user":{"id":981234,"email":"user@example.com","news":"Welcome back!\nNew )"
                    R"(servers in \"Zürich\" and São Paulo.","credit":12.75},)";
    for (const char* family : {"open", "pptp"}) {
      s += "\"" + std::string(family) + "\":[";
      // Each family has 40 accounts, and each account has 10 cities of 6 servers, so the reply
      // holds 80 × 60 = 4800 server objects.
      for (int a = 0; a < 40; ++a) {
        if (a) s += ",";
        s += R"({"id":)" + std::to_string(100000 + a) + R"(,"user_id":981234,"plan_id":)" +
             std::to_string(131 + a % 3) + R"(,"plan_name":"Premium VPN","notes":"note )" +
             std::to_string(a) + R"(","prefix":"nl)" + std::to_string(a) +
             R"(","active":true,"assigned":"10.8.)" + std::to_string(a) + R"(.1","city":")" +
             kCities[a % 10] + R"(","country":")" + kCountries[a % 10] + R"(",)";
        // Only "open" accounts carry the connection settings and four PEM blocks of 20, 24, 26 and
        // 8 rows, about 5 KB of base64 per account; "pptp" accounts go straight to their cities.
        if (std::string(family) == "open") {
          s += R"("auth":"SHA256","auth_user_pass":"u:p","cipher":"AES-256-CBC","fragment":0,)"
               R"("lzo":false,"mss":1400,"name":"server","port":1194,"proxy_ip":"","proxy_port":0,)"
               R"("remote":"vpn.example.com","tls":"","tun_mtu":1500,"udp":true,"scramble":"",)"
               R"("scramble_word":"","ipsec_hostname":"ipsec.example.com","ipsec_username":"u",)";
          s += "\"ca\":\"" + pem(rng, 20) + "\",\"cert\":\"" + pem(rng, 24) + "\",\"key\":\"" +
               pem(rng, 26) + "\",\"shared_key\":\"" + pem(rng, 8) + "\",";
        }
        s += R"("cities":[)";
        for (int c = 0; c < 10; ++c) {
          if (c) s += ",";
          s += R"({"city":")" + std::string(kCities[c]) + R"(","country":")" + kCountries[c] +
               R"(","country_code":")" + kCountries[c] + R"(","servers":[)";
          for (int v = 0; v < 6; ++v) {
            if (v) s += ",";
            // Server names come from c * 100 + v, e.g. c = 2, v = 5 gives "s205.example.com". The
            // ping is rng() % 100000 / 1000, between 0 and 99.999, and std::to_string prints it
            // with six decimals, e.g. "12.345000".
            s += R"({"name":"s)" + std::to_string(c * 100 + v) + R"(.example.com","ip":"185.)" +
                 std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                 std::to_string(rng() % 256) + R"(","load":)" + std::to_string(rng() % 100) +
                 R"(,"ping":)" + std::to_string(static_cast<double>(rng() % 100000) / 1000.0) +
                 R"(,"online":true})";
          }
          s += "]}";
        }
        s += "]}";
      }
      // Each family array closes with "]," so that the final "version" member can end the object
      // without a trailing comma.
      s += "],";
    }
    s += R"("version":4})";
    return s;
  }();
  return text;
}

// A generated mixed document of at least 1 MB.
const std::string& mixedDocument() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    // Draws an int uniformly from lo to hi inclusive; the standard leaves this mapping to the
    // library, so the exact document can differ between standard libraries, though not between
    // runs with one.
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // A std::function lets the lambda call itself through the reference it captures.
    std::function<void(std::string&, int)> value = [&](std::string& s, int depth) {
      // From depth 6 on only scalar kinds 0 to 5 are drawn, so containers open only at depths 0 to
      // 5 and nesting stops there.
      const int kind = depth > 5 ? pick(0, 5) : pick(0, 7);
      switch (kind) {
        case 0:
          // Casting the full 64-bit draw to a signed type gives negative as well as positive
          // integers of up to 19 digits.
          s += std::to_string(static_cast<std::int64_t>(rng()));
          break;
        case 1: {
          char buf[32];
          // "%.17g" prints enough digits for the double to round-trip; ldexp scales by 2^-40 to
          // 2^40, so magnitudes run from tiny fractions to about 1e18.
          std::snprintf(buf, sizeof buf, "%.17g",
                        std::ldexp(static_cast<double>(rng() % 1000000), pick(-40, 40)));
          s += buf;
          break;
        }
        case 2:
          s += pick(0, 1) ? "true" : "false";
          break;
        case 3:
          s += "null";
          break;
        case 4:
          s += "\"plain ascii text " + std::to_string(rng() % 1000) + "\"";
          break;
        case 5:
          s += R"("esc \"q\" \\ \/ \t\n tab é ü 😀 \u00e9 \ud83d\ude00 )" +
               std::to_string(rng() % 100) + "\"";
          break;
        case 6: {
          s += "[";
          const int n = pick(0, 12);
          for (int i = 0; i < n; ++i) {
            if (i) s += ",";
            value(s, depth + 1);
          }
          s += "]";
          break;
        }
        default: {
          s += "{";
          const int n = pick(0, 10);
          for (int i = 0; i < n; ++i) {
            if (i) s += ",";
            // The "_i" suffix keeps keys within one object distinct, since i differs for each
            // member even when the random number repeats.
            s += "\"key" + std::to_string(pick(0, 40)) + "_" + std::to_string(i) + "\":";
            value(s, depth + 1);
          }
          s += "}";
        }
      }
    };
    std::string s = "[";
    bool first = true;
    // The loop stops only once the text reaches 1200 KiB, so the last value can carry it past that
    // size.
    while (s.size() < 1200 * 1024) {
      if (!first) s += ",";
      first = false;
      value(s, 0);
    }
    s += "]";
    return s;
  }();
  return text;
}

// A short reply, as most account-service calls get.
const std::string& shortReply() {
  static const std::string text =
      R"({"success":true,"message":"Password changed.","user":{"id":981234,)"
      R"("email":"user@example.com","credit":12.75,"plan":"Premium VPN","active":true,)"
      R"("expires":"2027-01-31T00:00:00Z"},"servers_online":412,"notices":[]})";
  return text;
}

// The length is minLength + rng() % (maxLength - minLength + 1), e.g. 6..10 gives 6 + rng() % 5. A
// minLength of 0 can give an empty word, and callers keep maxLength at least minLength.
std::string randomWord(std::mt19937_64& rng, int minLength, int maxLength) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  const int n = minLength + static_cast<int>(rng() % (maxLength - minLength + 1));
  std::string w;
  for (int i = 0; i < n; ++i) w.push_back(kLetters[rng() % 26]);
  return w;
}

// A catalogue: many records of short strings, nearly all of them distinct.
const std::string& distinctStrings() {
  static const std::string text = [] {
    std::mt19937_64 rng(11);
    std::string s = R"({"items":[)";
    // Appending i to each id makes every id unique even when the random word repeats; records are
    // added until the text reaches 800 KiB.
    for (int i = 0; s.size() < 800 * 1024; ++i) {
      if (i) s += ",";
      s += R"({"id":")" + randomWord(rng, 6, 10) + std::to_string(i) + R"(","name":")" +
           randomWord(rng, 3, 9) + " " + randomWord(rng, 4, 12) + R"(","code":")" +
           randomWord(rng, 2, 3) + "-" + std::to_string(rng() % 100000) + R"(","tags":[")" +
           randomWord(rng, 3, 8) + R"(",")" + randomWord(rng, 3, 8) + R"("],"region":")" +
           randomWord(rng, 4, 7) + R"("})";
    }
    return s + "]}";
  }();
  return text;
}

// An API description: paths with operations, parameters and schemas whose
// properties nest objects in objects, with the same keys over and over.
const std::string& apiDescription() {
  static const std::string text = [] {
    std::mt19937_64 rng(13);
    std::function<void(std::string&, int)> schema = [&](std::string& s, int depth) {
      // From depth 7 on only the three scalar types are drawn, which ends the recursion; below
      // that, kind 3 is an array and kind 4 an object.
      const int kind = depth >= 7 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 5);
      static const char* kTypes[] = {"string", "integer", "boolean"};
      if (kind < 3) {
        s += R"({"type":")" + std::string(kTypes[kind]) + R"(","description":"The )" +
             randomWord(rng, 3, 10) + R"( of the resource.")";
        if (kind == 0 && rng() % 2) s += R"(,"format":"date-time")";
        if (kind == 1) s += R"(,"minimum":0,"maximum":)" + std::to_string(rng() % 100000);
        s += "}";
      } else if (kind == 3) {
        s += R"({"type":"array","items":)";
        schema(s, depth + 1);
        s += "}";
      } else {
        s += R"({"type":"object","required":[")" + randomWord(rng, 3, 8) + R"("],"properties":{)";
        // Each object schema gets 2 to 6 properties, each another schema one level deeper.
        const int n = 2 + static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) {
          if (i) s += ",";
          s += "\"" + randomWord(rng, 3, 12) + "\":";
          schema(s, depth + 1);
        }
        // The two braces close "properties" and then the schema object itself.
        s += "}}";
      }
    };
    std::string s = R"({"openapi":"3.0.3","info":{"title":"Service","version":"1.0"},"paths":{)";
    static const char* kMethods[] = {"get", "post", "put", "delete"};
    for (int p = 0; s.size() < 900 * 1024; ++p) {
      if (p) s += ",";
      s += "\"/v1/" + randomWord(rng, 4, 9) + "/{id}/" + randomWord(rng, 4, 9) + "\":{";
      // Each path has 1 to 4 operations, always taken in the order get, post, put, delete.
      const int methods = 1 + static_cast<int>(rng() % 4);
      for (int m = 0; m < methods; ++m) {
        if (m) s += ",";
        s +=
            "\"" + std::string(kMethods[m]) + R"(":{"operationId":")" + randomWord(rng, 6, 14) +
            R"(","tags":[")" + randomWord(rng, 4, 8) +
            R"("],"parameters":[{"name":"id","in":"path",)"
            R"("required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"OK",)"
            R"("content":{"application/json":{"schema":)";
        schema(s, 0);
        // The first three braces close "application/json", "content" and "200"; the last two close
        // "responses" and the operation.
        s += R"(}}},"404":{"description":"Not found"}}})";
      }
      s += "}";
    }
    // The two braces close "paths" and the root object.
    return s + "}}";
  }();
  return text;
}

// Series of samples: wide arrays of integers and reals.
const std::string& numberArrays() {
  static const std::string text = [] {
    std::mt19937_64 rng(17);
    std::string s = R"({"series":[)";
    char buf[32];
    for (int r = 0; s.size() < 1000 * 1024; ++r) {
      if (r) s += ",";
      // t0 advances by 60 per row from a fixed start.
      s += R"({"t0":)" + std::to_string(1700000000 + r * 60) + R"(,"values":[)";
      for (int i = 0; i < 500; ++i) {
        if (i) s += ",";
        // Odd rows hold integers from -1000000 to 999999. Even rows hold reals from 0 to 9999.999
        // printed with "%.6g", which keeps at most six significant digits, e.g. 1234.567 becomes
        // "1234.57".
        if (r % 2) {
          s += std::to_string(static_cast<std::int64_t>(rng() % 2000000) - 1000000);
        } else {
          std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(rng() % 10000000) / 1000.0);
          s += buf;
        }
      }
      s += "]}";
    }
    return s + "]}";
  }();
  return text;
}

// Policy documents: statements of actions, resources and conditions.
const std::string& policyDocuments() {
  static const std::string text = [] {
    std::mt19937_64 rng(19);
    static const char* kServices[] = {"storage", "compute", "queue", "directory", "keys"};
    static const char* kVerbs[] = {"Get", "Put", "List", "Delete", "Describe", "Create"};
    std::string s = R"({"policies":[)";
    for (int p = 0; s.size() < 800 * 1024; ++p) {
      if (p) s += ",";
      s += R"({"Version":"2012-10-17","Id":"policy-)" + std::to_string(p) + R"(","Statement":[)";
      const int statements = 1 + static_cast<int>(rng() % 4);
      for (int t = 0; t < statements; ++t) {
        if (t) s += ",";
        const char* service = kServices[rng() % 5];
        // About three statements in four are "Allow", since only rng() % 4 == 0 gives "Deny".
        // Account numbers are 100000000000 plus less than 900000000000, so they always have 12
        // digits.
        s += R"({"Sid":"S)" + std::to_string(p) + "x" + std::to_string(t) + R"(","Effect":")" +
             (rng() % 4 ? "Allow" : "Deny") + R"(","Principal":{"Account":[")" +
             std::to_string(100000000000 + rng() % 900000000000) + R"("]},"Action":[)";
        const int actions = 1 + static_cast<int>(rng() % 6);
        for (int a = 0; a < actions; ++a) {
          if (a) s += ",";
          // randomWord(rng, 0, 8) can be empty, leaving just the service and verb, e.g.
          // "storage:Get".
          s += "\"" + std::string(service) + ":" + kVerbs[rng() % 6] + randomWord(rng, 0, 8) + "\"";
        }
        s += R"(],"Resource":[")" + std::string("urn:") + service +
             ":eu-west-1:" + std::to_string(100000000000 + rng() % 900000000000) + ":" +
             randomWord(rng, 4, 10) + R"(/*"],"Condition":{"StringEquals":{")" + service +
             R"(:ResourceTag/team":")" + randomWord(rng, 3, 8) +
             R"("},"Bool":{"transport:Secure":"true"}}})";
      }
      s += "]}";
    }
    return s + "]}";
  }();
  return text;
}

}  // namespace

// Document 2, like any number outside 0 to 6, falls to the default and gets the short reply.
const std::string& input(int which) {
  switch (which) {
    case 0:
      return loginReply();
    case 1:
      return mixedDocument();
    case 3:
      return distinctStrings();
    case 4:
      return apiDescription();
    case 5:
      return numberArrays();
    case 6:
      return policyDocuments();
    default:
      return shortReply();
  }
}
// The names follow input's numbering, and `which` must be 0 to 6 (kDocumentCount - 1), since the
// table is indexed directly.
const char* inputName(int which) {
  static const char* kNames[] = {"login_reply",      "mixed_1MB",       "short_reply",
                                 "distinct_strings", "api_description", "number_arrays",
                                 "policy_documents"};
  return kNames[which];
}

}  // namespace jsonbench
