/*
 * Fills a City from a service dictionary through the JSON-to-property mapper and turns it back
 * into a flat dictionary or a keyed archive. Every direction follows the one field list in
 * schema(): writeFields makes the dictionary, archive() adds "$class" to it, and unarchive checks
 * that tag before readFields fills a new City.
 */
#include "client/core/city.h"

#include "client/core/model_properties.h"
#include "codecs/json_property_mapper.h"
#include "platform/foundation/format.h"

namespace client {

using platform::Value;
using namespace model_detail;

// The fields, in the order the dictionary and the archive carry them; the
// service's keys are the property names.
const ModelSchema& City::schema() {
  // Built on the first call as a function-local static and shared by every City after that.
  static const ModelSchema s("City", nullptr,
                             {
                                 {stringProperty("country", &City::country_)},
                                 {numberProperty("latitude", &City::latitude_)},
                                 {numberProperty("longitude", &City::longitude_)},
                                 {stringProperty("name", &City::name_)},
                                 {stringProperty("protos", &City::protos_)},
                             });
  return s;
}

City::Ptr City::instanceFromDictionary(const Value& dictionary) {
  auto city = std::make_shared<City>();
  city->setAttributesFromDictionary(dictionary);
  return city;
}

void City::setAttributesFromDictionary(const Value& dictionary) {
  // Anything but a dictionary returns before the mapper runs, so the city keeps what it had, which
  // for a fresh instanceFromDictionary result is nothing.
  if (!dictionary.isDictionary()) return;
  codecs::setValuesForKeysWithJSONDictionary(*this, dictionary);
}

Value City::dictionaryRepresentation() const {
  Value out = Value::mutableDictionary();
  schema().writeFields(*this, out);
  return out;
}

std::string City::generateFullName() const { return platform::format("%@ - %@", country_, name_); }

Value City::archive() const {
  Value out = dictionaryRepresentation();
  out.set("$class", "City");
  return out.copy();
}

City::Ptr City::unarchive(const Value& archive) {
  // Both the dictionary check and the exact "City" tag must pass; an archive tagged with another
  // class gives nullptr rather than a partly filled City.
  if (!archive.isDictionary() || archive["$class"].asString() != "City") return nullptr;
  auto city = std::make_shared<City>();
  schema().readFields(*city, archive);
  return city;
}

}  // namespace client
