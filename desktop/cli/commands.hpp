// What every command's source needs: the context it runs in and the table that
// declares its handler.
#pragma once

#include "command_table.hpp"
#include "helper.hpp"
