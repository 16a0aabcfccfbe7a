// The JSON Schema (draft 2020-12) of each declared row's JSON form, made
// from the row catalogue (row_catalog.hpp): what the OpenAPI document's
// component schemas say about every row-shaped part of the documents and
// the summary deltas. A field added to a table is described by its line
// there; nothing here names a field.
//
// Describes only: never writes a row.
#pragma once

#include <string>
#include <string_view>

#include "stream/session/row_catalog.hpp"

namespace velmaris::stream::row_schema {

// The component name of a row: "Candle", "Symbol", "Pnl", ...
std::string component_name(std::string_view row);

// One row's schema: an object of its JSON fields, every one required (an
// absent value is written as null), or an array of them for a candle.
void append_schema(std::string& out, const row_catalog::RowInfo& row);

// `"Candle":{...},"Symbol":{...},...`: every row's schema by component
// name, then "CandleColumns" (the names of a candle's values, in order).
void append_components(std::string& out);

}  // namespace velmaris::stream::row_schema
