// The logging facility: include this one header.
//
//   level.h         configured and record levels
//   field.h         record fields, key-value lists
//   core.h          cores and sinks: what decides and writes
//   logger.h        logp::Logger, the named leveled logger
//   alarm_logger.h  logp::AlarmLogger, a logger with a rule's alarm callbacks
//   count_logger.h  logp::CountLogger, a logger that writes every N-th record
//   config.h        the `logging` section
//   global.h        Init, NewLogger, L, Sync, trigger values, the "-e" option
//   stdlog.h        the plain text logger of libraries
#pragma once

#include "basis/logp/alarm_logger.h"
#include "basis/logp/config.h"
#include "basis/logp/core.h"
#include "basis/logp/count_logger.h"
#include "basis/logp/field.h"
#include "basis/logp/global.h"
#include "basis/logp/level.h"
#include "basis/logp/logger.h"
#include "basis/logp/stdlog.h"
