#include "WindowTexts.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableView>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace qttest {

namespace {

// The character QFontMetrics::elidedText puts where it cut a text.
const QChar kEllipsis(0x2026);

// Han characters and the CJK punctuation (full-width forms such as "："
// stand in texts of either language).
bool IsChinese(QChar c) {
    const ushort u = c.unicode();
    return (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F);
}

// A line's box is its font's ascent and descent, which no glyph fills to the
// last pixel: a box one pixel short still shows every glyph whole.
constexpr int kLineSlack = 1;

QString Describe(const QWidget* widget) {
    QString path;
    for (const QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        const QString part =
            w->objectName().isEmpty()
                ? QString::fromLatin1(w->metaObject()->className())
                : QString::fromLatin1(w->metaObject()->className()) + "#" + w->objectName();
        path = path.isEmpty() ? part : part + " > " + path;
    }
    return path.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : path;
}

QString Size(const QSize& size) {
    return QString("%1x%2").arg(size.width()).arg(size.height());
}

bool IsRich(const QLabel* label) {
    return label->textFormat() == Qt::RichText ||
           (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
}

// What a user reads of a text: markup and mnemonic marks taken out.
QString Readable(const QString& text, bool rich, bool mnemonic) {
    QString shown = rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
    if (mnemonic) {
        shown.replace(QRegularExpression("&(?!&)"), QString());
        shown.replace("&&", "&");
    }
    return shown;
}

QSize RichTextSize(const QString& text, const QFont& font, int wrapWidth) {
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    document.setHtml(text);
    if (wrapWidth >= 0) {
        document.setTextWidth(wrapWidth);
    }
    const qreal width = wrapWidth >= 0 ? std::max(document.size().width(), document.idealWidth())
                                       : document.idealWidth();
    return QSize(static_cast<int>(std::ceil(width)),
                 static_cast<int>(std::ceil(document.size().height())));
}

// The part of the window that every ancestor of widget leaves visible, in
// window coordinates.
QRect VisibleRoom(const QWidget* widget, QWidget* window, const QRect& area) {
    QRect room = area.isEmpty() ? window->rect() : area;
    for (const QWidget* w = widget->parentWidget(); w != nullptr && w != window;
         w = w->parentWidget()) {
        room &= QRect(w->mapTo(window, QPoint(0, 0)), w->size());
    }
    return room;
}

}  // namespace

QStringList CommonAllowedWords() {
    // The names of the maker's products (the password rules forbid them),
    // protocols, units and keys.
    return {"Hastor", "Morvane", "tUpal", "tolvek", "zepavot", "zenpavot", "VDI",  "VDC", "KZO",
            "USB",    "IP",      "DPI",   "ID",     "VID",     "PID",      "TOTP", "CPU", "IO",
            "PC",     "MB",      "ms",    "Ctrl",   "Alt",     "Del",      "Shift"};
}

WindowTextCheck::WindowTextCheck(WindowTextRules rules) : rules_(std::move(rules)) {}

void WindowTextCheck::Check(QWidget* window, const QString& name, const QRect& area) {
    ++windows_;
    if (!seen_.contains(name)) {
        seen_ << name;
    }
    if (!window->isVisible()) {
        Fault(name, window, window->windowTitle(), "the window is not shown");
        return;
    }
    if (!window->windowTitle().isEmpty()) {
        CheckLanguage(name, window, window->windowTitle());
    }
    CheckWidget(window, window, area, name);
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->isWindow()) {
            continue;  // a window of its own is looked at when it is shown
        }
        const QWidget* parent = widget->parentWidget();
        if (!widget->isVisibleTo(window)) {
            // A child made after its window was shown stays hidden until
            // shown itself, although nothing hid it.
            if (widget->isHidden() && !widget->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
                parent != nullptr && (parent == window || parent->isVisibleTo(window))) {
                Fault(name, widget, QString(), "never shown: created after its window was shown");
            }
            continue;
        }
        CheckWidget(widget, window, area, name);
    }
}

void WindowTextCheck::CheckWidget(QWidget* widget, QWidget* window, const QRect& area,
                                  const QString& name) {
    widget->ensurePolished();
    const QFontMetrics metrics(widget->font());
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text().isEmpty()) {
            return;
        }
        const bool rich = IsRich(label);
        if (label->property("scrollsWholeText").toBool()) {
            // Cut on purpose: the label runs through its whole text.
            ++texts_;
            CheckLanguage(name, label, Readable(label->text(), rich, false));
            return;
        }
        const int margin = label->margin();
        QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        if (label->indent() > 0) {
            room.adjust(label->alignment() & Qt::AlignLeft ? label->indent() : 0, 0,
                        label->alignment() & Qt::AlignRight ? -label->indent() : 0, 0);
        }
        const bool wrap = label->wordWrap();
        // Measured from the left: lines centred in a wide box round their
        // ends outwards, a pixel more than the label needs.
        const int flags =
            (static_cast<int>(label->alignment()) & ~static_cast<int>(Qt::AlignHorizontal_Mask)) |
            Qt::AlignLeft | Qt::TextExpandTabs | (wrap ? Qt::TextWordWrap : 0);
        // Line breaks at the end, and blanks and tabs at the end of a line,
        // draw nothing.
        QString text = label->text();
        if (!rich) {
            text.replace(QRegularExpression("[ \t]+(?=\n|$)"), QString());
            while (text.endsWith('\n')) {
                text.chop(1);
            }
        }
        const QSize needed = rich ? RichTextSize(text, label->font(), wrap ? room.width() : -1)
                                  : metrics
                                        .boundingRect(0, 0, wrap ? room.width() : QWIDGETSIZE_MAX,
                                                      QWIDGETSIZE_MAX, flags, text)
                                        .size();
        CheckText(label, window, area, name, Readable(label->text(), rich, false), needed, room,
                  static_cast<int>(label->alignment()), "label");
        return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        if (button->text().isEmpty()) {
            return;
        }
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        QSize needed = metrics.size(Qt::TextShowMnemonic, button->text());
        if (!button->icon().isNull()) {
            needed.rwidth() += button->iconSize().width() + 4;
            needed.setHeight(std::max(needed.height(), button->iconSize().height()));
        }
        QRect room = button->contentsRect();
        int align = Qt::AlignCenter;
        QString what = "button";
        if (qobject_cast<QCheckBox*>(button) != nullptr) {
            room = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
            align = Qt::AlignLeft | Qt::AlignVCenter;
            what = "check box";
        } else if (qobject_cast<QRadioButton*>(button) != nullptr) {
            room = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
            align = Qt::AlignLeft | Qt::AlignVCenter;
            what = "radio button";
        } else if (auto* push = qobject_cast<QPushButton*>(button)) {
            if (push->isFlat()) {
                option.features |= QStyleOptionButton::Flat;
            }
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        }
        CheckText(button, window, area, name, Readable(button->text(), false, true), needed, room,
                  align, what);
        return;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        if (!edit->text().isEmpty() || edit->placeholderText().isEmpty()) {
            return;
        }
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.rect = edit->contentsRect();
        option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(
                                                  QStyle::PM_DefaultFrameWidth, &option, edit)
                                            : 0;
        option.midLineWidth = 0;
        option.state |= QStyle::State_Sunken;
        QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        const QMargins margins = edit->textMargins();
        // QLineEdit keeps 2 pixels either side of its text and 1 above and below.
        room.adjust(margins.left() + 2, margins.top() + 1, -margins.right() - 2,
                    -margins.bottom() - 1);
        const QSize needed(metrics.horizontalAdvance(edit->placeholderText()), metrics.height());
        CheckText(edit, window, area, name, edit->placeholderText(), needed, room,
                  static_cast<int>(edit->alignment()), "field hint");
        return;
    }
    if (auto* tabs = qobject_cast<QTabBar*>(widget)) {
        for (int i = 0; i < tabs->count(); ++i) {
            if (!tabs->isTabVisible(i) || tabs->tabText(i).isEmpty()) {
                continue;
            }
            QStyleOptionTab option;
            option.initFrom(tabs);
            option.rect = tabs->tabRect(i);
            option.text = tabs->tabText(i);
            option.shape = tabs->shape();
            const QRect room =
                tabs->style()->subElementRect(QStyle::SE_TabBarTabText, &option, tabs);
            CheckText(tabs, window, area, name, Readable(tabs->tabText(i), false, true),
                      metrics.size(Qt::TextShowMnemonic, tabs->tabText(i)), room, Qt::AlignCenter,
                      "tab");
        }
        return;
    }
    if (auto* header = qobject_cast<QHeaderView*>(widget)) {
        // A table's column titles: each whole in its section, as the header
        // sizes a section to its contents (its style sheet's padding included).
        QAbstractItemModel* model = header->model();
        for (int i = 0; model != nullptr && i < header->count(); ++i) {
            const QString text = model->headerData(i, header->orientation()).toString();
            if (header->isSectionHidden(i) || header->sectionSize(i) == 0 || text.isEmpty()) {
                continue;
            }
            QStyleOptionHeader option;
            option.initFrom(header);
            option.section = i;
            option.text = text;
            option.orientation = header->orientation();
            option.fontMetrics = metrics;
            const QSize needed = header->style()->sizeFromContents(QStyle::CT_HeaderSection,
                                                                   &option, QSize(), header);
            const bool across = header->orientation() == Qt::Horizontal;
            const QRect section(across ? header->sectionViewportPosition(i) : 0,
                                across ? 0 : header->sectionViewportPosition(i),
                                across ? header->sectionSize(i) : header->width(),
                                across ? header->height() : header->sectionSize(i));
            CheckText(header, window, area, name, text, needed, section,
                      static_cast<int>(header->defaultAlignment()), "column title");
        }
        CheckUntitledSections(header, name);
        return;
    }
    if (auto* table = qobject_cast<QTableView*>(widget)) {
        CheckCells(table, window, area, name);
        return;
    }
    if (auto* menu = qobject_cast<QMenu*>(widget)) {
        // A menu sizes itself to its widest entry unless something holds it narrower.
        const bool narrow = menu->width() < menu->sizeHint().width();
        for (QAction* action : menu->actions()) {
            if (!action->isVisible() || action->isSeparator() || action->text().isEmpty()) {
                continue;
            }
            ++texts_;
            const QString text = Readable(action->text(), false, true);
            CheckLanguage(name, menu, text);
            if (text.contains(kEllipsis)) {
                Fault(name, menu, text, "menu entry elided");
            }
        }
        if (narrow) {
            Fault(name, menu, QString(),
                  QString("menu %1 wide, its entries need %2")
                      .arg(menu->width())
                      .arg(menu->sizeHint().width()));
        }
    }
}

void WindowTextCheck::CheckUntitledSections(QHeaderView* header, const QString& name) {
    QAbstractItemModel* model = header->model();
    if (model == nullptr || header->orientation() != Qt::Horizontal) {
        return;
    }
    QImage drawn;
    for (int i = 0; i < header->count(); ++i) {
        const int size = header->sectionSize(i);
        const int left = header->sectionViewportPosition(i);
        const int right = std::min(left + size, header->width()) - 1;
        if (header->isSectionHidden(i) || size == 0 || right - left < 2 ||
            !model->headerData(i, header->orientation()).toString().isEmpty()) {
            continue;
        }
        if (drawn.isNull()) {
            drawn = header->grab().toImage();
        }
        // Drawn alike from edge to edge, the section melts into the header
        // beside it; an edge or a face of its own shows it as a sliver.
        const int middle = (left + right) / 2;
        bool alike = true;
        for (int y = 0; alike && y < drawn.height(); ++y) {
            for (int x = left; alike && x <= right; ++x) {
                alike = drawn.pixel(x, y) == drawn.pixel(middle, y);
            }
        }
        if (!alike) {
            Fault(name, header, QString(),
                  QString("column %1 has no title but is drawn as a section of its own (%2 px)")
                      .arg(i)
                      .arg(size));
        }
    }
}

void WindowTextCheck::CheckCells(QTableView* table, QWidget* window, const QRect& area,
                                 const QString& name) {
    QAbstractItemModel* model = table->model();
    if (model == nullptr) {
        return;
    }
    // The options the view draws its cells with.
    QStyleOptionViewItem option;
    option.initFrom(table);
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus);
    option.font = table->font();
    option.fontMetrics = QFontMetrics(option.font);
    const int icon = table->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, table);
    option.decorationSize = table->iconSize().isValid() ? table->iconSize() : QSize(icon, icon);
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.decorationAlignment = Qt::AlignCenter;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.textElideMode = table->textElideMode();
    option.showDecorationSelected = true;
    if (table->wordWrap()) {
        option.features |= QStyleOptionViewItem::WrapText;
    }
    option.widget = table;
    QWidget* viewport = table->viewport();
    const QModelIndex root = table->rootIndex();
    for (int row = 0; row < model->rowCount(root); ++row) {
        for (int column = 0; column < model->columnCount(root); ++column) {
            const QModelIndex index = model->index(row, column, root);
            const QString text = index.data(Qt::DisplayRole).toString();
            const QRect cell = table->visualRect(index);
            // A row out of sight, wholly or in part, is there to scroll to.
            if (text.isEmpty() || table->isRowHidden(row) || table->isColumnHidden(column) ||
                cell.top() < 0 || cell.bottom() >= viewport->height()) {
                continue;
            }
            const QVariant align = index.data(Qt::TextAlignmentRole);
            const int flags =
                align.isValid() ? align.toInt() : static_cast<int>(option.displayAlignment);
            // The delegate's size holds the text with its margins, the check
            // box and the icon: narrower, the view elides the text.
            const QSize needed = table->itemDelegate(index)->sizeHint(option, index);
            CheckText(viewport, window, area, name, text, needed, cell & viewport->rect(), flags,
                      "cell");
        }
    }
}

void WindowTextCheck::CheckText(QWidget* widget, QWidget* window, const QRect& area,
                                const QString& name, const QString& text, const QSize& needed,
                                const QRect& room, int flags, const QString& what) {
    ++texts_;
    CheckLanguage(name, widget, text);
    bool sample = false;
    for (const QString& data : rules_.sampleTexts) {
        sample = sample || (!data.isEmpty() && text.contains(data));
    }
    if (text.contains(kEllipsis) && !sample) {
        Fault(name, widget, text, what + " elided");
    }
    if (needed.width() > room.width() || needed.height() > room.height() + kLineSlack) {
        Fault(name, widget, text,
              QString("%1 needs %2, has %3").arg(what, Size(needed), Size(room.size())));
        return;
    }
    // The text where the widget draws it must lie inside every parent.
    const QRect drawn = QStyle::alignedRect(widget->layoutDirection(),
                                            static_cast<Qt::Alignment>(flags), needed, room)
                            .translated(widget->mapTo(window, QPoint(0, 0)));
    const QRect visible = VisibleRoom(widget, window, area).adjusted(0, -kLineSlack, 0, kLineSlack);
    if (!visible.contains(drawn)) {
        Fault(name, widget, text,
              QString("%1 cut off: drawn at %2,%3 %4, its window shows %5,%6 %7")
                  .arg(what)
                  .arg(drawn.x())
                  .arg(drawn.y())
                  .arg(Size(drawn.size()))
                  .arg(visible.x())
                  .arg(visible.y())
                  .arg(Size(visible.size())));
    }
}

void WindowTextCheck::CheckLanguage(const QString& name, QWidget* widget, const QString& shown) {
    QString text = shown;
    for (const QString& data : rules_.sampleTexts) {
        if (data.isEmpty()) {
            continue;
        }
        text.replace(data, " ");
        // Sample data cut where its widget has no more room.
        for (int length = data.size() - 1; length > 0; --length) {
            text.replace(data.left(length) + kEllipsis, " ");
        }
    }
    if (!rules_.chinese) {
        for (QChar c : text) {
            if (IsChinese(c)) {
                Fault(name, widget, shown, "Chinese in the English interface");
                return;
            }
        }
        return;
    }
    // Words of two letters or more; a token with digits in it is a code
    // (a hexadecimal one too, "0bda"), a key or a figure (a version, "35ms"
    // aside), not a word; so is a group of a key in base32 (a TOTP secret's,
    // which may hold no digit at all).
    static const QRegularExpression kToken("[A-Za-z0-9]+");
    static const QRegularExpression kHex("^[0-9A-Fa-f]*[0-9][0-9A-Fa-f]*$");
    static const QRegularExpression kBase32Key("^[A-Z2-7]{16,}$");
    static const QRegularExpression kFigure("^[0-9]+([A-Za-z]+)$");
    const bool sentence = std::any_of(text.begin(), text.end(), IsChinese);
    QStringList english;
    for (auto it = kToken.globalMatch(text); it.hasNext();) {
        QString word = it.next().captured();
        if (kHex.match(word).hasMatch() || kBase32Key.match(word).hasMatch()) {
            continue;
        }
        const QRegularExpressionMatch figure = kFigure.match(word);
        if (figure.hasMatch()) {
            word = figure.captured(1);  // the unit of a figure
        } else if (word.contains(QRegularExpression("[0-9]"))) {
            continue;
        }
        if (word == "OK" && sentence) {
            continue;  // what a Chinese sentence asks the user to type
        }
        if (word.size() >= 2 && !rules_.allowedWords.contains(word, Qt::CaseInsensitive)) {
            english << word;
        }
    }
    if (!english.isEmpty()) {
        Fault(name, widget, shown, "English in the Chinese interface: " + english.join(' '));
    }
}

void WindowTextCheck::Fault(const QString& name, const QWidget* widget, const QString& text,
                            const QString& what) {
    faults_.push_back(QString("%1: %2 \"%3\": %4")
                          .arg(name, Describe(widget), text.simplified(), what)
                          .toStdString());
}

std::string WindowTextCheck::Report() const {
    std::string lines;
    for (const std::string& fault : faults_) {
        lines += fault + "\n";
    }
    return lines;
}

std::string WindowTextCheck::WalkReport(const QStringList& declared) const {
    std::string lines;
    for (const QString& name : declared) {
        if (!seen_.contains(name)) {
            lines += name.toStdString() + ": declared by the walk, not shown\n";
        }
    }
    for (const QString& name : seen_) {
        if (!declared.contains(name)) {
            lines += name.toStdString() + ": shown, not declared by the walk\n";
        }
    }
    return lines;
}

WindowLook SavePicture(const QString& folder) {
    return [folder](QWidget& window, const QString& name, const QRect& area) {
        // The pointer rests in the screen's corner, off every window that
        // does not fill the screen: no part shows as hovered, and no framed
        // window is hidden under it (Qt then looks for the window beneath
        // while the window manager takes the hidden one's frame down, and the
        // X server answers with an error).
        if (window.screen() != nullptr) {
            QCursor::setPos(window.screen(), window.screen()->geometry().topLeft());
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(10);
        }
        const QString path = folder + "/" + name + ".png";
        const bool saved = (area.isEmpty() ? window.grab() : window.grab(area)).save(path, "PNG");
        std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
        return saved;
    };
}

void WindowTextTest::CheckEachWindow(const std::function<void(QTranslator&)>& start,
                                     const WindowWalk& walk, const QStringList& sampleTexts,
                                     const QStringList& windows) {
    const std::string language = GetParam();
    UseLanguage(language);
    QTranslator translator;
    start(translator);
    WindowTextRules rules;
    rules.chinese = language == "zh_CN";
    rules.allowedWords = CommonAllowedWords();
    rules.sampleTexts = sampleTexts;
    WindowTextCheck check(rules);
    const bool walked = walk([&](QWidget& window, const QString& name, const QRect& area) {
        // Every layout the showing asked for done, and nothing else: the
        // window is looked at in the state its walk left it, before a
        // timer of its program or the X server's answer to a pop-up's grab
        // can move it on.
        for (int pass = 0; pass < 3; ++pass) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
        check.Check(&window, name, area);
        return true;
    });
    EXPECT_TRUE(walked) << "a window could not be built";
    EXPECT_EQ(check.Report(), "");
    EXPECT_EQ(check.WalkReport(windows), "");
    RecordProperty("windows", check.windows());
    RecordProperty("texts", check.texts());
    std::printf("%s: %d windows, %d texts looked at\n", language.c_str(), check.windows(),
                check.texts());
}

}  // namespace qttest
