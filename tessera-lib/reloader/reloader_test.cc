#include "reloader/reloader.h"

#include <gtest/gtest.h>

TEST(ReloaderBuild, Links) {}
