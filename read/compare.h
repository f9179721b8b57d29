// --compare REFERENCE: the device as read against a profile (one --profile wrote, or any of the
// simulator's): the name, the shape of both tables, each parameter's value, minimum and maximum.
// Live values move and are not compared.
//   WriteDifferences: a line (or, with --json, a list entry) for each figure that differs;
//   returns how many did.
#pragma once
#include "output.h"
#include "../store/profile.h"

// Read from request.comparePath before the port is touched; read-only afterwards.
extern ProfileRecord reference;

int WriteDifferences(Output* out);
