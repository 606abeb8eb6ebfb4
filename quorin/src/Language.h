// The interface language chosen at start.
#pragma once

#include <atomic>

// True only when lang_config.ini's "Language/lang" is exactly "zh_CN" (start-up
// sets it once; portal requests and pages read it).
extern std::atomic<bool> isChineseLanguage;
