// The whole acceleration data model. Every record lives in namespace `model`.
#pragma once

#include "utilities/model/game_config.h"
#include "utilities/model/game_info.h"
#include "utilities/model/node_record.h"
#include "utilities/model/process_acc_info.h"
#include "utilities/model/process_group.h"
#include "utilities/model/product_config.h"
#include "utilities/model/server_file.h"
