// Everything the tree_condense library offers: its failures (error.h), tree
// files and edge tables (tree_file.h), the two passes over tables
// (condense.h), the tool's whole run over files, streams or texts (run.h),
// the report of tree-check (tree_check.h), and the library's version
// (version.h).
#pragma once

#include "tree_condense/condense.h"
#include "tree_condense/error.h"
#include "tree_condense/progress.h"
#include "tree_condense/run.h"
#include "tree_condense/run_limits.h"
#include "tree_condense/tree_check.h"
#include "tree_condense/tree_file.h"
#include "tree_condense/version.h"
