/*
 * Tests the client's account model: accounts, cities and servers built from service JSON, their
 * dictionary representations and archives, stored property-list archives read and written back,
 * display strings, connection-type rules, and AccountInfo's parsing of a whole account reply. Each
 * test builds objects through instanceFromDictionary or setAttributesFromDictionary from JSON
 * decoded by the json helper. It then checks the getters against the output of
 * dictionaryRepresentation or archive. The AccountInfo tests run under a temporary root because
 * taking in a reply empties AccountInfo::configFolder() on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/core/account_info.h"
#include "client/core/available_servers.h"
#include "client/core/base_account.h"
#include "client/core/city.h"
#include "client/core/open_account.h"
#include "client/core/pptp_account.h"
#include "client/core/server.h"
#include "codecs/json_decoder.h"
#include "platform/plist/property_list.h"
#include "support/temp_root.h"

namespace client {
namespace {

using platform::Value;

// Decodes JSON text into a platform Value through the shared decoder, so every fixture below can
// be written as a literal.
Value json(const std::string& text) { return codecs::JSONDecoder::decoder()->objectWithText(text); }

// Service-style reply with snake_case keys. proxy_port is a decimal string, to check that it
// becomes a number. ipsec_hostname, ipsec_username and unknown_key must not reach the dictionary
// representation or the archive. The second city has no coordinates and carries an extra key.
const char* kOpenJSON = R"({
  "id": 42, "user_id": 7, "plan_id": 131, "plan_name": "Basic", "notes": "home",
  "prefix": "nl1", "active": true, "assigned": "10.0.0.1", "city": "Amsterdam",
  "country": "NL", "auth": "SHA1", "auth_user_pass": "u p", "ca": "Q0E=", "cert": "Q0VSVA==",
  "cipher": "AES-256-CBC", "fragment": 1300, "key": "S0VZ", "lzo": true, "mss": 1200,
  "name": "vpn_user_55", "port": 1194, "proxy_ip": "127.0.0.1", "proxy_port": "8080",
  "remote": "nl1.example.net", "shared_key": "secret", "tls": "VExT", "tun_mtu": 1500,
  "udp": true, "scramble": "xor", "scramble_word": "word", "ipsec_hostname": "h",
  "ipsec_username": "u", "unknown_key": [1, 2],
  "cities": [{"country": "NL", "latitude": "52.37", "longitude": 4.89, "name": "Amsterdam",
              "protos": "open"}, {"country": "DE", "name": "Berlin", "extra": 1}]
})";

// Each snake_case key maps to a camelCase getter: id to accountId, user_id to userId, proxy_ip to
// proxyIp, tun_mtu to tunMtu, and so on.
TEST(AccountModelTest, OpenAccountFromServiceDictionary) {
  OpenAccount::Ptr a = OpenAccount::instanceFromDictionary(json(kOpenJSON));
  EXPECT_EQ(a->accountId().asInt64(), 42);
  EXPECT_EQ(a->userId().asInt64(), 7);
  EXPECT_EQ(a->planId().asInt64(), 131);
  EXPECT_EQ(a->planName().asString(), "Basic");
  EXPECT_TRUE(a->active());
  EXPECT_EQ(a->authUserPass().asString(), "u p");
  EXPECT_EQ(a->proxyIp().asString(), "127.0.0.1");
  EXPECT_EQ(a->proxyPort().asInt64(), 8080);  // a decimal string becomes the number
  EXPECT_TRUE(a->proxyPort().isNumber());
  EXPECT_EQ(a->sharedKey().asString(), "secret");
  EXPECT_EQ(a->tunMtu().asInt64(), 1500);
  EXPECT_EQ(a->scrambleWord().asString(), "word");
  EXPECT_EQ(a->ipsecHostname().asString(), "h");
  EXPECT_TRUE(a->udp());
  EXPECT_TRUE(a->lzo());
  ASSERT_TRUE(a->cities().has_value());
  ASSERT_EQ(a->cities()->size(), 2u);
  // The JSON gives this latitude as the string "52.37", and it reads back as the double 52.37.
  EXPECT_DOUBLE_EQ((*a->cities())[0]->latitude().asDouble(), 52.37);
  // generateFullName joins country and name as "country - name"; a city without coordinates still
  // gets a full name.
  EXPECT_EQ((*a->cities())[1]->generateFullName(), "DE - Berlin");
  // OpenAccount reports type 2 and protocol "open"; the plain BaseAccount reports 0 (see
  // ConnectionTypesPerKind).
  EXPECT_EQ(a->accountType(), 2);
  EXPECT_TRUE(a->isOpenAccount());
  EXPECT_FALSE(a->isPPTPAccount());
  EXPECT_EQ(a->protocolString(), "open");
}

// The representation uses the camelCase keys and must hold exactly these 31.
TEST(AccountModelTest, AccountDictionaryKeysAndKinds) {
  OpenAccount::Ptr a = OpenAccount::instanceFromDictionary(json(kOpenJSON));
  Value d = a->dictionaryRepresentation();
  for (const char* key :
       {"accountId", "userId",   "planId",      "planName", "notes",     "prefix",       "assigned",
        "active",    "cities",   "city",        "country",  "auth",      "authUserPass", "ca",
        "cert",      "cipher",   "fragment",    "key",      "lzo",       "mss",          "name",
        "port",      "proxyIp",  "proxyPort",   "remote",   "sharedKey", "tls",          "tunMtu",
        "udp",       "scramble", "scrambleWord"}) {
    EXPECT_TRUE(d.contains(key)) << key;
  }
  // The count matches the list above, so a key added to the representation without being added to
  // the list fails here.
  EXPECT_EQ(d.count(), 31u);
  // The ipsec values and the hasOpenServers flag are held by the account but kept out of its
  // representation.
  EXPECT_FALSE(d.contains("ipsecHostname"));
  EXPECT_FALSE(d.contains("ipsecUsername"));
  EXPECT_FALSE(d.contains("hasOpenServers"));
  // Kinds survive the round through the model: flags stay bools, port stays an integer, and ca
  // stays the string it was given.
  EXPECT_TRUE(d["active"].isBool());
  EXPECT_TRUE(d["udp"].isBool());
  EXPECT_TRUE(d["port"].isInt());
  EXPECT_TRUE(d["ca"].isString());
  // Cities are nested as an array of dictionaries in their order from the reply.
  ASSERT_TRUE(d["cities"].isArray());
  EXPECT_EQ(d["cities"][0]["name"].asString(), "Amsterdam");

  // Unset values are left out, the BOOL keys are always there.
  OpenAccount::Ptr empty = OpenAccount::instanceFromDictionary(Value::dictionary());
  Value e = empty->dictionaryRepresentation();
  // From an empty dictionary only the three bool keys remain, each false.
  EXPECT_EQ(e.count(), 3u);
  EXPECT_EQ(e["active"], Value(false));
  EXPECT_EQ(e["lzo"], Value(false));
  EXPECT_EQ(e["udp"], Value(false));

  // proxy_ip is not a PPTP field and is dropped. cities given as a string, not an array, leaves
  // cities unset rather than empty.
  PPTPAccount::Ptr p = PPTPAccount::instanceFromDictionary(
      json(R"({"id": 1, "host": "h", "ip": "1.2.3.4", "ipsec": "s", "password": "pw",
               "username": "u", "proxy_ip": "ignored", "cities": "not an array"})"));
  Value pd = p->dictionaryRepresentation();
  EXPECT_EQ(pd["ip"].asString(), "1.2.3.4");
  EXPECT_EQ(pd["password"].asString(), "pw");
  EXPECT_FALSE(pd.contains("proxyIp"));
  EXPECT_FALSE(pd.contains("cities"));
  EXPECT_FALSE(p->cities().has_value());
}

// archive() writes the representation plus a $class key, and BaseAccount::unarchive picks the
// subclass from that key.
TEST(AccountModelTest, ArchiveRoundTripKeepsPropertiesAndClearsFlags) {
  OpenAccount::Ptr a = OpenAccount::instanceFromDictionary(json(kOpenJSON));
  // Runtime flags set before archiving, to show that they are not stored.
  a->setIsCurrentAccount(true);
  a->setHasOpenServers(true);
  Value archive = a->archive();
  EXPECT_FALSE(archive.contains("ipsecHostname"));
  BaseAccount::Ptr back = BaseAccount::unarchive(archive);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->isOpenAccount());
  // Both flags come back false after unarchiving.
  EXPECT_FALSE(back->isCurrentAccount());
  EXPECT_FALSE(back->hasOpenServers());
  EXPECT_EQ(back->dictionaryRepresentation(), a->dictionaryRepresentation());
  auto open = std::static_pointer_cast<OpenAccount>(back);
  // ipsecHostname was read from the JSON but never archived, so the restored account has none.
  EXPECT_TRUE(open->ipsecHostname().isNone());

  PPTPAccount::Ptr p =
      PPTPAccount::instanceFromDictionary(json(R"({"id": 3, "password": "pw", "active": 1})"));
  BaseAccount::Ptr pb = BaseAccount::unarchive(p->archive());
  ASSERT_TRUE(pb && pb->isPPTPAccount());
  EXPECT_EQ(pb->dictionaryRepresentation(), p->dictionaryRepresentation());
  EXPECT_TRUE(pb->active());

  // An unknown $class yields nullptr, not a base account.
  EXPECT_EQ(BaseAccount::unarchive(json(R"({"$class": "Evil", "accountId": 1})")), nullptr);
  // A value that is not a dictionary also yields nullptr.
  EXPECT_EQ(BaseAccount::unarchive(Value("x")), nullptr);
  // A City archives and unarchives on its own with the same representation.
  City::Ptr c = City::unarchive((*a->cities())[0]->archive());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dictionaryRepresentation(), (*a->cities())[0]->dictionaryRepresentation());
}

// Archives as the client wrote them before the account classes read their
// keys from one field list each: reading one and writing it again must give
// the same bytes, so stored accounts survive the change untouched.

const char* kStoredOpenArchive = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>$class</key>
	<string>OpenAccount</string>
	<key>accountId</key>
	<integer>42</integer>
	<key>userId</key>
	<integer>7</integer>
	<key>planId</key>
	<integer>131</integer>
	<key>planName</key>
	<string>Basic</string>
	<key>notes</key>
	<string>home</string>
	<key>prefix</key>
	<string>nl1</string>
	<key>active</key>
	<true/>
	<key>assigned</key>
	<string>10.0.0.1</string>
	<key>cities</key>
	<array>
		<dict>
			<key>country</key>
			<string>NL</string>
			<key>latitude</key>
			<real>52.37</real>
			<key>longitude</key>
			<real>4.89</real>
			<key>name</key>
			<string>Amsterdam</string>
			<key>protos</key>
			<string>open</string>
			<key>$class</key>
			<string>City</string>
		</dict>
		<dict>
			<key>country</key>
			<string>DE</string>
			<key>name</key>
			<string>Berlin</string>
			<key>$class</key>
			<string>City</string>
		</dict>
	</array>
	<key>city</key>
	<string>Amsterdam</string>
	<key>country</key>
	<string>NL</string>
	<key>auth</key>
	<string>SHA1</string>
	<key>authUserPass</key>
	<string>u p</string>
	<key>ca</key>
	<string>Q0E=</string>
	<key>cert</key>
	<string>Q0VSVA==</string>
	<key>cipher</key>
	<string>AES-256-CBC</string>
	<key>fragment</key>
	<integer>1300</integer>
	<key>key</key>
	<string>S0VZ</string>
	<key>lzo</key>
	<true/>
	<key>mss</key>
	<integer>1200</integer>
	<key>name</key>
	<string>vpn_user_55</string>
	<key>port</key>
	<integer>1194</integer>
	<key>proxyIp</key>
	<string>127.0.0.1</string>
	<key>proxyPort</key>
	<integer>8080</integer>
	<key>remote</key>
	<string>nl1.example.net</string>
	<key>sharedKey</key>
	<string>secret</string>
	<key>tls</key>
	<string>VExT</string>
	<key>tunMtu</key>
	<integer>1500</integer>
	<key>udp</key>
	<true/>
	<key>scramble</key>
	<string>xor</string>
	<key>scrambleWord</key>
	<string>word</string>
</dict>
</plist>
)";

// An account with nothing set stores only the three bool keys, each false.
const char* kStoredEmptyOpenArchive = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>$class</key>
	<string>OpenAccount</string>
	<key>active</key>
	<false/>
	<key>lzo</key>
	<false/>
	<key>udp</key>
	<false/>
</dict>
</plist>
)";

// Stores an empty cities array, which must read back as present but empty, unlike an absent key.
const char* kStoredPPTPArchive = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>$class</key>
	<string>PPTPAccount</string>
	<key>accountId</key>
	<integer>3</integer>
	<key>userId</key>
	<integer>8</integer>
	<key>planId</key>
	<integer>12</integer>
	<key>planName</key>
	<string>Classic</string>
	<key>notes</key>
	<string>work</string>
	<key>prefix</key>
	<string>us2</string>
	<key>active</key>
	<true/>
	<key>assigned</key>
	<string>10.1.1.1</string>
	<key>cities</key>
	<array/>
	<key>city</key>
	<string>Dallas</string>
	<key>country</key>
	<string>US</string>
	<key>host</key>
	<string>us2.example.net</string>
	<key>ip</key>
	<string>192.0.2.7</string>
	<key>ipsec</key>
	<string>psk</string>
	<key>password</key>
	<string>pw</string>
	<key>username</key>
	<string>user</string>
</dict>
</plist>
)";

// $class BaseAccount is accepted for the base class itself. Its city has only latitude and name.
const char* kStoredBaseArchive = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>$class</key>
	<string>BaseAccount</string>
	<key>accountId</key>
	<integer>9</integer>
	<key>planName</key>
	<string>Trial</string>
	<key>active</key>
	<false/>
	<key>cities</key>
	<array>
		<dict>
			<key>latitude</key>
			<real>59.91</real>
			<key>name</key>
			<string>Oslo</string>
			<key>$class</key>
			<string>City</string>
		</dict>
	</array>
</dict>
</plist>
)";
// Each stored archive must unarchive to the named class and serialize back to the identical text.
TEST(AccountModelTest, StoredArchivesReadAndWriteBackUnchanged) {
  // Each archive text is paired with the class name that unarchive must pick for it.
  const std::pair<const char*, const char*> stored[] = {{kStoredOpenArchive, "OpenAccount"},
                                                        {kStoredEmptyOpenArchive, "OpenAccount"},
                                                        {kStoredPPTPArchive, "PPTPAccount"},
                                                        {kStoredBaseArchive, "BaseAccount"}};
  for (const auto& [text, className] : stored) {
    platform::Error error;
    // On a parse failure the error's description is printed with the assertion.
    const Value archive = platform::plist::parse(text, &error);
    ASSERT_TRUE(archive.isDictionary()) << error.description();
    BaseAccount::Ptr account = BaseAccount::unarchive(archive);
    ASSERT_TRUE(account) << className;
    EXPECT_EQ(account->className(), className);
    // Byte equality covers key order, tab indentation and where $class falls: first in an account,
    // last in a city. value_or("") turns a failed serialize into a mismatch.
    EXPECT_EQ(platform::plist::serialize(account->archive()).value_or(""), text) << className;
  }
  // What was read is what the account holds, not only what it writes.
  auto open = std::static_pointer_cast<OpenAccount>(
      BaseAccount::unarchive(platform::plist::parse(kStoredOpenArchive)));
  // The stored integer proxyPort is held as a number.
  EXPECT_EQ(open->proxyPort().asInt64(), 8080);
  EXPECT_TRUE(open->udp());
  EXPECT_EQ(open->cities()->size(), 2u);
  auto pptp = std::static_pointer_cast<PPTPAccount>(
      BaseAccount::unarchive(platform::plist::parse(kStoredPPTPArchive)));
  EXPECT_EQ(pptp->password().asString(), "pw");
  // The empty cities array is kept as a present, empty list.
  EXPECT_TRUE(pptp->cities().has_value() && pptp->cities()->empty());
}

// accountString is the plan name, " #W" and the account id, so plan "Basic" with id 42 gives
// "Basic #W42".
TEST(AccountModelTest, DisplayStrings) {
  auto a = PPTPAccount::instanceFromDictionary(json(R"({"id": 42, "plan_name": "Basic"})"));
  EXPECT_EQ(a->accountString(), "Basic #W42");
  a->setNotes("h");
  EXPECT_EQ(a->accountLongString(), "Basic #W42");
  a->setNotes("\xC3\xA9");  // one character, two bytes
  EXPECT_EQ(a->accountLongString(), "Basic #W42");
  a->setNotes("home");
  // A longer note is appended in parentheses.
  EXPECT_EQ(a->accountLongString(), "Basic #W42 (home)");
  a->setCity("Oslo");
  a->setCountry("Norway");
  // countryString is "city, country"; generateLocationName reverses the order as "country - city".
  EXPECT_EQ(a->countryString(), "Oslo, Norway");
  EXPECT_EQ(a->generateLocationName(), "Norway - Oslo");
  auto none = std::make_shared<BaseAccount>();
  // A default BaseAccount has neither plan name nor id, and each prints as "(null)".
  EXPECT_EQ(none->accountString(), "(null) #W(null)");
}

// The default connection type depends on the kind and, for open accounts, on udp.
TEST(AccountModelTest, ConnectionTypesPerKind) {
  // With udp false the default is 4; setting udp true changes it to 3.
  auto open = OpenAccount::instanceFromDictionary(json(R"({"udp": false})"));
  EXPECT_EQ(open->defaultConnectionTypeForAccountType(), 4);
  open->setUdp(true);
  EXPECT_EQ(open->defaultConnectionTypeForAccountType(), 3);
  auto pptp = PPTPAccount::instanceFromDictionary(Value::dictionary());
  // PPTP defaults to 1 whatever is set.
  EXPECT_EQ(pptp->defaultConnectionTypeForAccountType(), 1);
  BaseAccount base;
  // Types 0 to 8 are checked: PPTP accepts 0 to 2, open accepts 3 to 7, and 8 lies past both
  // ranges.
  for (int t = 0; t <= 8; ++t) {
    EXPECT_EQ(pptp->isCompatibleConnectionType(t), t <= 2) << t;
    EXPECT_EQ(open->isCompatibleConnectionType(t), t >= 3 && t <= 7) << t;
    EXPECT_FALSE(base.isCompatibleConnectionType(t));
  }
  EXPECT_EQ(base.accountType(), 0);
  // The base class defaults to 1 even though it accepts no type.
  EXPECT_EQ(base.defaultConnectionTypeForAccountType(), 1);
}

TEST(AccountModelTest, CityAndServerIgnoreNonDictionaries) {
  // A non-dictionary input still gives a City, with an empty representation, not a null pointer.
  EXPECT_EQ(City::instanceFromDictionary(Value("x"))->dictionaryRepresentation().count(), 0u);
  // Server reads address and distance, and ignores the unknown key x.
  auto s = Server::instanceFromDictionary(
      json(R"({"address": "1.2.3.4", "distance": 12.5, "latitude": 1, "longitude": 2, "x": 1})"));
  EXPECT_EQ(s->address().asString(), "1.2.3.4");
  EXPECT_DOUBLE_EQ(s->distance().asDouble(), 12.5);
  // From an array the server is built but its address is unset.
  EXPECT_TRUE(Server::instanceFromDictionary(Value::array())->address().isNone());
  auto a = std::make_shared<OpenAccount>();
  a->setAttributesFromDictionary(Value());  // nil: nothing happens
  EXPECT_TRUE(a->accountId().isNone());
}

// Runs under a temporary root because taking in a reply empties AccountInfo::configFolder() on
// disk.
class AccountInfoTest : public varnel::testing::TempRootTest {};

// Reply keys map to getters: country_code to countryCode, hash to accountHash, id to
// accountInfoId. active given as 1 reads as true.
TEST_F(AccountInfoTest, ReplyBuildsProfileAndSortedAccounts) {
  const char* reply = R"({
    "success": true, "active": 1, "cities": true, "balance": {"usd": 3}, "city": "Oslo",
    "country_code": "NO", "country_name": "Norway", "email": "a@b.c", "hash": "H", "id": 99,
    "key": "K", "monthly": 5, "name": "N", "osx_version": "1.2", "osx_version_beta": "1.3",
    "win_version": "2", "win_version_beta": "3", "remote": "r", "servers": [1], "switches": 4,
    "news": {"text": "hello", "url": "https://x", "warning": true, "other": 1},
    "pptp": [{"id": 5, "plan_name": "Zeta"}, {"id": 6, "plan_name": "Alpha"}],
    "open": [{"id": 7, "plan_name": "Mid"}], "unknown": 1})";
  AccountInfo info;
  info.setAttributesFromDictionary(json(reply));
  EXPECT_TRUE(info.success());
  EXPECT_TRUE(info.active());
  EXPECT_EQ(info.countryCode().asString(), "NO");
  EXPECT_EQ(info.countryName().asString(), "Norway");
  EXPECT_EQ(info.accountHash().asString(), "H");
  EXPECT_EQ(info.accountInfoId().asInt64(), 99);
  EXPECT_EQ(info.osxVersionBeta().asString(), "1.3");
  EXPECT_EQ(info.winVersion().asString(), "2");
  EXPECT_EQ(info.balance()["usd"].asInt64(), 3);
  EXPECT_EQ(info.switches().asInt64(), 4);
  // The news dictionary becomes a news object; its unknown key is ignored.
  ASSERT_TRUE(info.news());
  EXPECT_EQ(info.news()->text().asString(), "hello");
  EXPECT_TRUE(info.news()->warning());
  // The pptp and open arrays are merged into one list sorted by plan name (Alpha, Mid, Zeta),
  // whatever kind each account is.
  ASSERT_TRUE(info.accounts());
  ASSERT_EQ(info.accounts()->size(), 3u);
  EXPECT_EQ((*info.accounts())[0]->accountString(), "Alpha #W6");
  EXPECT_EQ((*info.accounts())[1]->accountString(), "Mid #W7");
  EXPECT_TRUE((*info.accounts())[1]->isOpenAccount());
  EXPECT_EQ((*info.accounts())[2]->accountString(), "Zeta #W5");
  // generateAccountDictionary holds one entry per account, here 3.
  EXPECT_EQ(info.generateAccountDictionary().size(), 3u);

  // The same reply with the arrays in the other order gives the same order.
  AccountInfo swapped;
  // With open listed before pptp the sorted order is the same, so it does not follow the reply's
  // array order.
  swapped.setAttributesFromDictionary(json(R"({"open": [{"id": 7, "plan_name": "Mid"}],
               "pptp": [{"id": 5, "plan_name": "Zeta"}, {"id": 6, "plan_name": "Alpha"}]})"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*swapped.accounts())[i]->accountString(), (*info.accounts())[i]->accountString());
  }
}

TEST_F(AccountInfoTest, AccountsNilOrEmptyAndNewsKinds) {
  AccountInfo empty;
  empty.setAttributesFromDictionary(Value::dictionary());
  // A reply with neither account array leaves accounts unset.
  EXPECT_FALSE(empty.accounts().has_value());
  AccountInfo other;
  // An account key whose value is not a list still makes accounts present but empty. News given as
  // a string gives no news object.
  other.setAttributesFromDictionary(json(R"({"email": "x", "news": "text", "open": "nope"})"));
  ASSERT_TRUE(other.accounts().has_value());
  EXPECT_TRUE(other.accounts()->empty());
  EXPECT_FALSE(other.news());
}

// Leaves a subfolder and a file in the config folder before the reply, to check that both are
// removed.
TEST_F(AccountInfoTest, ConfigFolderIsEmptiedOnEveryReply) {
  namespace fs = std::filesystem;
  const fs::path config = AccountInfo::configFolder();
  fs::create_directories(config / "sub");
  std::ofstream(config / "old.ovpn") << "secret";
  AccountInfo info;
  info.setAttributesFromDictionary(json(R"({"key": "K"})"));
  // The folder itself stays, empty, with owner read, write and execute only.
  ASSERT_TRUE(fs::is_directory(config));
  EXPECT_TRUE(fs::is_empty(config));
  // Masking with perms::all compares just the permission bits.
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A list key holding a non-list leaves that list unset.
TEST(ServerListTest, ListsAndUnknownKeys) {
  auto servers = AvailableServers::instanceFromDictionary(
      json(R"({"open": "not a list", "pptp": [{"city": "Oslo", "country": "NO", "prefix": "no1",
               "static": true, "bogus": 3}, 5]})"));
  EXPECT_FALSE(servers->open().has_value());
  ASSERT_TRUE(servers->pptp().has_value());
  // The non-dictionary entry 5 still yields a server, with no prefix, so the list has two entries.
  ASSERT_EQ(servers->pptp()->size(), 2u);
  const auto& first = (*servers->pptp())[0];
  EXPECT_EQ(first->prefix().asString(), "no1");
  EXPECT_EQ(first->city().asString(), "Oslo");
  // staticserv is read from the reply's "static" key.
  EXPECT_TRUE(first->staticserv());
  EXPECT_TRUE((*servers->pptp())[1]->prefix().isNone());
  // An array instead of a dictionary gives neither list.
  auto none = AvailableServers::instanceFromDictionary(Value::array());
  EXPECT_FALSE(none->open() || none->pptp());
}

}  // namespace
}  // namespace client
