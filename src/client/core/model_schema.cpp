/*
 * Builds a model class's property table from its field rows and walks the same rows, the
 * superclass chain's before its own, to map service keys to property names and to write or read
 * the model's dictionary or archive.
 */
#include "client/core/model_schema.h"

namespace client {

namespace {

// Copies each row's descriptor in row order, so the table keeps the rows' order.
std::vector<codecs::PropertyDescriptor> propertiesOf(const std::vector<ModelField>& fields) {
  std::vector<codecs::PropertyDescriptor> out;
  out.reserve(fields.size());
  for (const ModelField& f : fields) out.push_back(f.property);
  return out;
}

}  // namespace

// fields_ is declared, and so initialized, before table_, which is why propertiesOf reads the
// moved rows rather than the moved-from argument.
ModelSchema::ModelSchema(std::string className, const ModelSchema* superclass,
                         std::vector<ModelField> fields)
    : superclass_(superclass),
      fields_(std::move(fields)),
      table_(std::move(className), superclass ? &superclass->table() : nullptr,
             propertiesOf(fields_)) {}

const char* ModelSchema::propertyForServiceKey(std::string_view key) const {
  // The first match wins and this class is searched before its superclasses, so a subclass row
  // shadows an inherited row with the same service key.
  for (const ModelSchema* s = this; s != nullptr; s = s->superclass_) {
    for (const ModelField& f : s->fields_) {
      if (f.serviceKey != nullptr && key == f.serviceKey) return f.property.name.c_str();
    }
  }
  return nullptr;
}

void ModelSchema::writeFields(const codecs::PropertyObject& object, platform::Value& out) const {
  if (superclass_ != nullptr) superclass_->writeFields(object, out);
  for (const ModelField& f : fields_) {
    if (!f.written) continue;
    platform::Value v = f.property.getter(object);
    if (!v.isNone()) out.set(f.property.name, std::move(v));
  }
}

void ModelSchema::readFields(codecs::PropertyObject& object, const platform::Value& archive) const {
  if (superclass_ != nullptr) superclass_->readFields(object, archive);
  for (const ModelField& f : fields_) {
    if (!f.written) continue;
    const platform::Value v = archive[f.property.name];
    // An absent key leaves the property as it was.
    if (v.isNone()) continue;
    if (f.readArchive)
      f.readArchive(object, v);
    else if (f.property.setter)
      f.property.setter(object, v);
  }
}

}  // namespace client
