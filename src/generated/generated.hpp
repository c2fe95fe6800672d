// Generated records: the wire forms of records read and written by several subsystems, declared
// once with the record codec. Depends on platform/records only.
#pragma once

#include "generated/cell_style.hpp"
#include "generated/key_sets.hpp"
#include "generated/request_records.hpp"
#include "generated/research_records.hpp"
