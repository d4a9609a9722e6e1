// ModelSchema: the one field list of a model class (the accounts, City).
// Each row names a property once; the class's property table, the mapping of
// the account service's keys to properties, the model's dictionary and its
// keyed archive all follow from the rows, so adding a field is adding a row.
//
// Guarantees:
//  1. table() holds every row's property in row order, linked to the
//     superclass's table: key-value setting by property name reaches every
//     field of the class chain.
//  2. propertyForServiceKey answers the property of a row whose service key
//     is `key`, searching this class and then its superclasses; nullptr for
//     a key no row names (such keys are ignored by the models).
//  3. writeFields writes, superclass rows first and then in row order, each
//     written row's value under its property name, leaving out values that
//     are None (a BOOL property always has one, so it is always written).
//     Held rows (written == false) are never written.
//  4. readFields reads the same keys back, in the same order, skipping absent
//     ones; a row with its own archive reader uses it instead of the setter.
//
// Thread safety: a schema is immutable once built and may be read from any
// thread; the objects it reads and writes follow their own rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/property_table.h"
#include "platform/foundation/value.h"

namespace client {

struct ModelField {
  using ArchiveReader = std::function<void(codecs::PropertyObject&, const platform::Value&)>;
  // A row: {property}, {property, serviceKey}, {property, serviceKey, written, readArchive}.
  ModelField(codecs::PropertyDescriptor p, const char* key = nullptr, bool inRecords = true,
             ArchiveReader reader = nullptr)
      : property(std::move(p)),
        serviceKey(key),
        written(inRecords),
        readArchive(std::move(reader)) {}

  codecs::PropertyDescriptor property;
  // The account service's key for the property when it is not the property
  // name ("plan_id" for planId); nullptr when there is none.
  const char* serviceKey;
  // Written into the model's dictionary and archive; false for fields the
  // client only holds in memory.
  bool written;
  // Reads the field from an archive; empty: the property's setter.
  ArchiveReader readArchive;
};

class ModelSchema {
 public:
  ModelSchema(std::string className, const ModelSchema* superclass, std::vector<ModelField> fields);

  const codecs::PropertyTable& table() const { return table_; }
  const ModelSchema* superclass() const { return superclass_; }

  const char* propertyForServiceKey(std::string_view key) const;
  // `out` is a mutable dictionary.
  void writeFields(const codecs::PropertyObject& object, platform::Value& out) const;
  void readFields(codecs::PropertyObject& object, const platform::Value& archive) const;

 private:
  const ModelSchema* superclass_;
  std::vector<ModelField> fields_;
  codecs::PropertyTable table_;
};

}  // namespace client
