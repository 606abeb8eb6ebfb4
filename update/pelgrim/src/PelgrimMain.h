// pelgrim's start-up, in pieces a test can drive one by one.
#pragma once

#include <string>

class QTranslator;

namespace pelgrim {

void InitLog();
// Reads "Language/lang" of lang_config.ini; for "zh_CN" loads the Chinese
// translation into translator. Returns whether the language is "zh_CN".
bool InitLanguage(QTranslator& translator);
// Logs the styles on offer and takes "GTK+"; 8-bit texts become UTF-8.
void InitStyleAndCodec();

// The whole start-up; the program's exit status.
int PelgrimMain(int argc, char** argv);

}  // namespace pelgrim
