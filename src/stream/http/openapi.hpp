// The OpenAPI 3.1 document of the dashboard's endpoints (GET
// /api/openapi.json, docs/openapi.json): hand-written paths, responses and
// document schemas around the rows' generated schemas. Made once, at first
// use; it never changes while the process runs.
//
// Describes the server only: never decides how a request is answered.
#pragma once

#include <string_view>

#include "stream/session/event.hpp"

namespace velmaris::stream {

// The document as compact JSON (ASCII).
const Bytes& openapi_document();

namespace openapi_internal {
// The hand-written component schemas, as JSON members (openapi_schemas.cpp).
extern const std::string_view kSchemas;
}  // namespace openapi_internal

}  // namespace velmaris::stream
