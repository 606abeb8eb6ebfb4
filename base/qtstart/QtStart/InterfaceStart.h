// The start-up step every Qt program of the suite takes once its QApplication
// exists: the interface language of the machine ("Language/lang" of
// lang_config.ini), the program's Chinese translation, the style, the font
// and the codec. Each program gives its own translation, texts and choices in
// one InterfaceStart.
#pragma once

#include <string>

class QTranslator;

namespace qtstart {

// Built as one line a program, e.g.
//   InterfaceStart("fennig_ZH.qm").Missing("...").LogLanguage().LogStyles().Font()
struct InterfaceStart {
    InterfaceStart() = default;
    explicit InterfaceStart(const char* qm) : translation(qm) {}
    InterfaceStart& Missing(const char* warning) {
        translationMissing = warning;
        return *this;
    }
    InterfaceStart& LogLanguage() {
        logLanguage = true;
        return *this;
    }
    InterfaceStart& LogStyles(bool alsoTheOneSet = false) {
        logStyles = true;
        logStyleSet = alsoTheOneSet;
        return *this;
    }
    InterfaceStart& Font(int pixelSize = 0) {
        setFont = true;
        fontPixelSize = pixelSize;
        return *this;
    }

    // The program's Chinese translation in the i18n folder, loaded for "zh_CN".
    const char* translation = nullptr;
    // Warning logged when it does not load; nullptr: none.
    const char* translationMissing = nullptr;
    // Logs "language: <lang>" once read.
    bool logLanguage = false;
    // Logs the style in use and the styles offered before GTK+ is asked for.
    bool logStyles = false;
    // Logs "style set to GTK+" after asking for it.
    bool logStyleSet = false;
    // Sets the application font's family; fontPixelSize > 0 sets its size too.
    bool setFont = false;
    int fontPixelSize = 0;
    // Makes UTF-8 the codec for the locale.
    bool setCodec = true;
};

// "Language/lang" of lang_config.ini (empty when missing): the one reader of
// that file.
std::string ReadInterfaceLanguage();

// Reads the language, loads how.translation into translator for "zh_CN"
// and installs translator (which must outlive the application's texts).
// Returns the language read.
std::string StartLanguage(QTranslator& translator, const InterfaceStart& how);

// The GTK+ style, the font and the codec, as how asks.
void StartLook(const InterfaceStart& how);

}  // namespace qtstart
