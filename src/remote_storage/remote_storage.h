// What other folders use of the remote stores: the one call that registers them in the
// store-kind table (storage/store_kinds.h). Everything else is reached through that table.
#pragma once

#include "remote_storage/remote_store_kinds.h"
