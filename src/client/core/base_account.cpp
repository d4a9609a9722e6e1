/*
 * Gives accounts one field table that drives three paths. Service dictionaries set fields by
 * property name or by service key, dictionaryRepresentation writes the fields out, and
 * archive/unarchive round-trip them with a "$class" tag that picks OpenAccount, PPTPAccount or
 * BaseAccount. The cities field is read from service dictionaries as City dictionaries and from
 * archives as City archives, and is written as City archives. The remaining methods build display
 * strings and answer type checks from the stored fields.
 */
#include "client/core/base_account.h"

#include "client/core/model_properties.h"
#include "client/core/open_account.h"
#include "client/core/pptp_account.h"
#include "platform/foundation/format.h"

namespace client {

using platform::Value;
using namespace model_detail;

// The fields, in the order the dictionary and the archive carry them.
// "cities" reads service dictionaries through its setter and City archives
// from an archive.
const ModelSchema& BaseAccount::schema() {
  using A = BaseAccount;
  static const ModelSchema s = [] {
    codecs::PropertyDescriptor cities;
    cities.name = "cities";
    cities.ivarName = "_cities";
    cities.typeEncoding = "@\"NSArray\"";
    cities.getter = [](const codecs::PropertyObject& o) {
      return static_cast<const A&>(o).citiesValue();
    };
    cities.setter = [](codecs::PropertyObject& o, const Value& v) {
      static_cast<A&>(o).setCitiesFromValue(v);
    };
    // Archive reading differs from the setter: the elements are City archives, and any element
    // that does not unarchive is dropped.
    const auto readCities = [](codecs::PropertyObject& o, const Value& v) {
      static_cast<A&>(o).setCitiesFromArchive(v);
    };
    constexpr bool kHeld = false;  // set by the account manager, never written
    // Each entry gives a property, the service key that also sets it ("plan_id" sets planId) and
    // whether it is written. Cities has no service key, is written, and reads archives through
    // readCities.
    return ModelSchema(
        "BaseAccount", nullptr,
        {
            {numberProperty("accountId", &A::accountId_), "id"},
            {numberProperty("userId", &A::userId_), "user_id"},
            {numberProperty("planId", &A::planId_), "plan_id"},
            {stringProperty("planName", &A::planName_), "plan_name"},
            {stringProperty("notes", &A::notes_)},
            {stringProperty("prefix", &A::prefix_)},
            {boolProperty("active", &A::active_)},
            {stringProperty("assigned", &A::assigned_)},
            {std::move(cities), nullptr, true, readCities},
            {stringProperty("city", &A::city_)},
            {stringProperty("country", &A::country_)},
            {boolProperty("hasOpenServers", &A::hasOpenServers_), nullptr, kHeld},
            {boolProperty("hasPPTPServers", &A::hasPPTPServers_), nullptr, kHeld},
            {boolProperty("isCurrentAccount", &A::isCurrentAccount_), nullptr, kHeld},
        });
  }();
  return s;
}

void BaseAccount::setAttributesFromDictionary(const Value& dictionary) {
  // None is a no-op and keys that are not strings are skipped. Each string key goes through
  // setValue, so one unknown key never fails the whole dictionary.
  if (dictionary.isNone()) return;
  for (const auto& [key, value] : dictionary.pairs()) {
    if (key.isString()) setValue(key.asString(), value);
  }
}

void BaseAccount::setValue(const std::string& key, const Value& value) {
  // Property names win over service keys. "planId" is set directly, while "plan_id" fails that
  // step and is mapped to planId by setValueForUndefinedKey; a key matching neither is dropped.
  if (!setValueForKey(key, value)) setValueForUndefinedKey(key, value);
}

void BaseAccount::setValueForUndefinedKey(const std::string& key, const Value& value) {
  if (const char* property = modelSchema().propertyForServiceKey(key))
    setValueForKey(property, value);
  // Every other key is ignored.
}

void BaseAccount::setCitiesFromValue(const Value& value) {
  // A value that is not an array leaves the current cities as they were rather than clearing them.
  if (!value.isArray()) return;
  std::vector<City::Ptr> list;
  for (const Value& element : value.elements())
    list.push_back(City::instanceFromDictionary(element));
  cities_ = std::move(list);
}

void BaseAccount::setCitiesFromArchive(const Value& value) {
  if (!value.isArray()) return;
  std::vector<City::Ptr> list;
  for (const Value& e : value.elements()) {
    if (City::Ptr c = City::unarchive(e)) list.push_back(c);
  }
  cities_ = std::move(list);
}

Value BaseAccount::citiesValue() const {
  // No cities yields None, not an empty array. A null city becomes an empty dictionary, which
  // keeps the element count.
  if (!cities_) return Value();
  std::vector<Value> out;
  for (const City::Ptr& c : *cities_) out.push_back(c ? c->archive() : Value::dictionary());
  return Value::array(std::move(out));
}

Value BaseAccount::dictionaryRepresentation() const {
  Value out = Value::mutableDictionary();
  modelSchema().writeFields(*this, out);
  return out;
}

Value BaseAccount::archive() const {
  Value out = Value::mutableDictionary();
  // The class tag goes in before the fields; unarchive reads it to choose the type to build.
  out.set("$class", className());
  modelSchema().writeFields(*this, out);
  return out.copy();
}

BaseAccount::Ptr BaseAccount::unarchive(const Value& archive) {
  if (!archive.isDictionary()) return nullptr;
  const std::string cls = archive["$class"].asString();
  Ptr account;
  // An unknown or missing tag gives nullptr. The fields are read through the new object's own
  // modelSchema().
  if (cls == "OpenAccount")
    account = std::make_shared<OpenAccount>();
  else if (cls == "PPTPAccount")
    account = std::make_shared<PPTPAccount>();
  else if (cls == "BaseAccount")
    account = std::make_shared<BaseAccount>();
  else
    return nullptr;
  account->modelSchema().readFields(*account, archive);
  return account;
}

std::string BaseAccount::accountString() const {
  // With plan name "Pro" and id 42 this gives "Pro #W42".
  return platform::format("%@ #W%@", planName_, accountId_);
}

std::string BaseAccount::accountLongString() const {
  std::string s = accountString();
  const std::string notes = notes_.isString() ? notes_.asString() : notes_.description();
  std::size_t characters = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). "é" is two bytes but one
  // character, so a one-character note is left out, while "ab" gives "Pro #W42 (ab)".
  for (unsigned char c : notes) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  if (!notes_.isNone() && characters > 1) s += platform::format(" (%@)", notes_);
  return s;
}

std::string BaseAccount::countryString() const {
  return platform::format("%@, %@", city_, country_);
}

std::string BaseAccount::generateLocationName() const {
  // Country comes first here, whereas countryString puts the city first.
  return platform::format("%@ - %@", country_, city_);
}

std::map<std::string, City::Ptr> BaseAccount::generateCityDictionary() const {
  std::map<std::string, City::Ptr> out;
  if (!cities_) return out;
  // Cities sharing a full name collapse to one key, and the later one in the list wins.
  for (const City::Ptr& c : *cities_) out[c->generateFullName()] = c;
  return out;
}

bool BaseAccount::isCompatibleConnectionType(int type) const {
  const ipc::ConnectionTypeInfo* info = ipc::connectionTypeInfo(type);
  // An unknown type number has no info and is never compatible; otherwise the type's family must
  // equal this account's accountType().
  return info != nullptr && static_cast<int>(info->family) == accountType();
}

std::int32_t BaseAccount::accountId32() const {
  // Narrows the 64-bit id to int32_t; ids outside that range do not keep their value.
  return static_cast<std::int32_t>(accountId_.asInt64());
}

}  // namespace client
