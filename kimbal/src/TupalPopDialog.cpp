/*
 * Builds the bar's pop dialogs: a translucent window covering one screen, with a face of a
 * kind-dependent size centred in it, and every part placed through At at an offset from the face's
 * top-left corner. The constructor picks the face, sizes the window to the screen and makes the
 * OK, Cancel and close buttons. The bar then calls the setters, each of which makes its label or
 * edit on first use and places it again on every call. setMessageText may grow the face through
 * makeRoomBelow and growFace, which shift every direct child and hand the face picture over to
 * paintEvent.
 */
#include "TupalPopDialog.h"

#include <syslog.h>

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QScreen>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMovie>
#include <QPainter>
#include <QRadioButton>
#include <QStyleOption>

#include "BarLog.h"
#include "SelfServicePage.h"
#include "TupalTable.h"

namespace kimbal {

namespace {

// The dialog's texts keep the context its translation file names them by.
struct PopTexts {
    // PopTexts::tr looks texts up under the TupalPopDialog context, the same one the
    // QT_TRANSLATE_NOOP markers in initRadioGroup name, so marked and translated strings meet.
    Q_DECLARE_TR_FUNCTIONS(TupalPopDialog)
};

// The blank kept between a message and the right edge of its face.
constexpr int kFaceTextMargin = 20;
// The blank kept between a message and the buttons below it.
constexpr int kTextButtonGap = 12;
// The face pictures' dark title band and rounded bottom edge: kept as they
// are when a face grows, the plain middle stretched between them.
constexpr int kFaceTopBand = 60;
// paintEvent clamps both bands to the picture: top is min(60, height) and bottom is min(12, height
// - top), so a picture shorter than 72 pixels never gets a negative middle.
constexpr int kFaceBottomBand = 12;

// One kind's face: its picture, its size in pixels, and the offsets of the OK, Cancel and close
// buttons from the face's top-left corner, all passed through At.
struct Face {
    const char* image;  // null: kind 16's plain colour
    int width, height;
    QPoint ok, cancel, close;
};

// Any kind not listed here, such as 1, 2 or 6, gets the default 474x206 face. Kinds sharing a case
// share the whole face.
Face FaceOf(int kind) {
    switch (kind) {
        case 0:
        case 3:
            return {"close_box.png", 474, 138, {274, 90}, {370, 90}, {434, 0}};
        case 10:
        case 14:
            return {"close_box.png", 474, 138, {274, 158}, {370, 90}, {434, 0}};
        case 8:
            return {"popsnapbackground.png", 574, 414, {374, 368}, {470, 368}, {534, 0}};
        case 9:
            return {"popsnapconfirmground.png", 504, 318, {306, 270}, {402, 270}, {464, 0}};
        case 13:
            return {"networkbackground.png", 574, 499, {470, 449}, {370, 158}, {534, 0}};
        case 15:
            return {"usb_background.png", 574, 435, {374, 389}, {470, 389}, {534, 0}};
        case 16:
            return {nullptr, 1280, 720, {274, 158}, {370, 158}, {434, 0}};
        case 17:
            return {"net_state_setting_bg.png", 504, 288, {304, 241}, {400, 240}, {465, 0}};
        default:
            return {"popbackground.png", 474, 206, {274, 158}, {370, 158}, {434, 0}};
    }
}

// Face offsets for setDescibeNet's labels, indexed by its index argument. A label is moved here
// only when it is first made.
const QPoint kNetPositions[19] = {{65, 70},   {120, 70},  {65, 95},   {240, 95},  {65, 121},
                                  {240, 121}, {65, 147},  {240, 147}, {65, 147},  {240, 147},
                                  {65, 173},  {240, 173}, {65, 220},  {120, 220}, {150, 287},
                                  {395, 287}, {65, 366},  {213, 366}, {395, 366}};

// The dialog is shown before the bar fills it: a part made after that stays
// hidden until it is shown itself.
template <typename Part>
Part* Shown(Part* part) {
    part->show();
    return part;
}

// A fixed 88x32 button with the pop button's normal and hover pictures. The caller places it.
TupalBarButton* PopButton(const QString& text, QWidget* parent) {
    auto* button = new TupalBarButton(text, parent);
    button->resize(88, 32);
    button->setNormalStyle("background-image: url(:/png/nvabarres/popbutton_n.png);");
    button->setHoverStyle("background-image: url(:/png/nvabarres/popbutton_h.png);");
    return button;
}

}  // namespace

// Skipping QLineEdit's handler means a press neither moves the cursor nor selects. QWidget's
// handler ignores the event, so it reaches the dialog, whose mousePressEvent focuses the edit.
void TupalLineEdit::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // A plain widget press: no cursor placed, and the dialog sees it.
        QWidget::mousePressEvent(event);
    }
}

// kind_ is fixed here and decides the face, the button offsets and where each setter lays its
// part.
TupalPopDialog::TupalPopDialog(int kind, int screen, QWidget* parent)
    : QWidget(parent, kBypassFlags), kind_(kind) {
    InitBarResources();
    // With no system background, only the face shows over the screen: the style sheet draws it, or
    // paintEvent once the face has grown.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    // Every kind except the self-service page blocks input to the application's other windows
    // while it is shown.
    if (kind_ != kPopSelfService) {
        setWindowModality(Qt::ApplicationModal);
    }
    setAutoFillBackground(false);
    Face face = FaceOf(kind_);
    // Scoped to the dialog itself: its parts keep their own looks.
    setObjectName("TupalPopDialog");
    if (face.image != nullptr) {
        // Kept so that growFace and paintEvent can redraw the same picture stretched.
        faceImage_ = QString(":/png/nvabarres/%1").arg(face.image);
        setStyleSheet(QString("QWidget#TupalPopDialog{background-image: url(:/png/nvabarres/%1);"
                              "background-repeat:no-repeat;background-position:center;}")
                          .arg(face.image));
    } else {
        // No face picture: a plain grey face ("none", not a picture that
        // cannot load and is warned about each time the dialog is built).
        setStyleSheet(
            "QWidget#TupalPopDialog{background-image: none;background-repeat:no-repeat;"
            "background-position:center;background-color:#E7EAED;border: 1px solid #A3A3A3;}");
    }
    QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* on =
        screen >= 0 && screen < screens.size() ? screens[screen] : QGuiApplication::primaryScreen();
    screenRect_ = on != nullptr ? on->geometry() : QRect(0, 0, 1024, 768);
    // The window covers the whole chosen screen, and the face is a region centred inside it.
    resize(screenRect_.size());
    move(screenRect_.topLeft());
    faceSize_ = QSize(face.width, face.height);
    // For the default 474x206 face on a 1920x1080 screen: ((1920-474)>>1, (1080-206)>>1) = (723,
    // 437).
    origin_ =
        QPoint((screenRect_.width() - face.width) >> 1, (screenRect_.height() - face.height) >> 1);

    // Both buttons exist for every kind. makeRoomBelow and keyPressEvent take account of whether
    // they are hidden.
    cancel_ = PopButton(PopTexts::tr("Cancel"), this);
    cancel_->move(At(face.cancel.x(), face.cancel.y()));
    ok_ = PopButton(PopTexts::tr("OK"), this);
    ok_->setAutoDefault(true);
    ok_->move(At(face.ok.x(), face.ok.y()));
    // The close button has no text: its look comes entirely from the two 40x40 pictures.
    close_ = new TupalBarButton(QString(), this);
    close_->resize(40, 40);
    close_->setNormalStyle(
        "background:transparent;background-image:url(:/png/nvabarres/close.png);");
    close_->setHoverStyle(
        "background:transparent;background-image:url(:/png/nvabarres/close_hover.png);");
    close_->move(At(face.close.x(), face.close.y()));
    // Before the bar's own slot, so the dialog is closed first.
    connect(close_, &QPushButton::clicked, this, &TupalPopDialog::topCloseButtonClickSlot);
    // Kind 8 gets its restore notice at construction, before any table is added.
    if (kind_ == kPopSnapshotList) {
        initSnatshotNotice();
    }
}

// Made from the constructor before the dialog is shown, so these labels need no Shown call.
void TupalPopDialog::initSnatshotNotice() {
    QLabel* image = Translucent(new QLabel(this));
    image->setPixmap(QPixmap(":/png/nvabarres/popsnapalart.png"));
    image->adjustSize();
    image->move(At(20, 317));
    QLabel* text = Translucent(new QLabel(this));
    text->resize(532, 60);
    text->move(At(42, 315));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The <br> breaks work because QLabel takes text that looks like markup as rich text by
    // default.
    text->setText(PopTexts::tr(
        "After recovery, local drive (C:) will be restored to the state when the<br>backup "
        "occurred, and all the changes made later than that time point will<br>get lost."));
}

// x and y are face offsets, turned into window coordinates through origin_. The table is shown
// explicitly for the same reason Shown exists.
void TupalPopDialog::initSnatshotTable(const std::vector<snatshotNode>& snapshots, int x, int y,
                                       int w, int h) {
    snapTable_ = CreateSnatshotTable(this, origin_.x() + x, origin_.y() + y, w, h);
    FillSnatshotTable(snapTable_, snapshots);
    snapTable_->show();
}

// Needs initSnatshotTable first: with no table, FillSnatshotTable gets a null view and does
// nothing.
void TupalPopDialog::updateSnatshotTable(const std::vector<snatshotNode>& snapshots) {
    FillSnatshotTable(snapTable_, snapshots);
}

std::string TupalPopDialog::getChoosedSnatshotId() const {
    return CheckedSnatshotId(snapTable_);
}

// movie_ is made without a parent, so it is deleted here. The labels and buttons are children and
// go with the widget.
TupalPopDialog::~TupalPopDialog() {
    delete movie_;
}

QLabel* TupalPopDialog::Translucent(QLabel* label) {
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAttribute(Qt::WA_NoSystemBackground);
    return label;
}

// The label is made and placed once. Later calls only replace the text and refit the size.
void TupalPopDialog::setTitleText(const QString& text) {
    if (title_ == nullptr) {
        title_ = Shown(new QLabel(this));
        title_->setStyleSheet("background:transparent;color:white");
        title_->move(At(15, 10));
    }
    // Server texts never turn into markup.
    title_->setTextFormat(Qt::PlainText);
    title_->setText(text);
    title_->adjustSize();
}

// Each call places the label again for the kind, so a face that grew meanwhile is followed through
// At.
void TupalPopDialog::setMessageText(const QString& text) {
    if (message_ == nullptr) {
        message_ = Shown(Translucent(new QLabel(this)));
    }
    switch (kind_) {
        case 1:
        case 2:
        case 9:
            message_->move(At(89, 58));
            break;
        case 10:
            message_->move(At(65, 58));
            break;
        default:
            message_->move(At(109, 64));
            break;
    }
    message_->setText(text);
    if (kind_ == 1 || kind_ == 2 || kind_ == 9 || kind_ == 10) {
        // The least size a kind's message gets, as width and height. Kind 9 gets 400x180, kind 10
        // gets 300x60, and kinds 1 and 2 get 350x100.
        const QSize least = kind_ == 9    ? QSize(400, 180)
                            : kind_ == 10 ? QSize(300, 60)
                                          : QSize(350, 100);
        message_->setAlignment(Qt::AlignTop);
        message_->setWordWrap(true);
        // The size is the least the text gets: a longer one (a long desktop
        // name, a translation) grows down and moves the buttons with it.
        message_->resize(least.width(),
                         std::max(least.height(), message_->heightForWidth(least.width())));
        // Gap 0 here: the least heights already leave the blank above the buttons.
        makeRoomBelow(message_, 0);
    } else {
        message_->setWordWrap(false);
        message_->adjustSize();
        // A text wider than the face (a longer translation, or the desktop's
        // font) wraps inside the face instead of running past its edge.
        const int room = origin_.x() + faceSize_.width() - kFaceTextMargin - message_->x();
        // A label already placed at or past the margin keeps its single line instead of being
        // resized to zero or a negative width.
        if (message_->width() > room && room > 0) {
            message_->setWordWrap(true);
            message_->resize(room, message_->heightForWidth(room));
        }
        makeRoomBelow(message_, kTextButtonGap);
    }
}

// rowTop is the highest visible button lying below the text's top. geometry().bottom() is
// inclusive, hence the + 1. With the text's bottom at 300, a gap of 12 and the row at 290, need =
// 301 + 12 - 290 = 23.
void TupalPopDialog::makeRoomBelow(const QWidget* text, int gap) {
    int rowTop = -1;
    for (const TupalBarButton* button : {ok_, cancel_}) {
        if (!button->isHidden() && button->y() > text->y() &&
            (rowTop < 0 || button->y() < rowTop)) {
            rowTop = button->y();
        }
    }
    const int need = text->geometry().bottom() + 1 + gap - rowTop;
    // Nothing moves if no visible button lies below the text, or if the text already clears the
    // row by gap.
    if (rowTop < 0 || need <= 0) {
        return;
    }
    // Every button at or below the row moves, hidden ones included, so a button shown later sits
    // in the moved row.
    for (TupalBarButton* button : {ok_, cancel_}) {
        if (button->y() >= rowTop) {
            button->move(button->x(), button->y() + need);
        }
    }
    growFace(faceSize_.height() + need);
}

// The face only grows: a height at or below the current one is ignored.
void TupalPopDialog::growFace(int height) {
    if (height <= faceSize_.height()) {
        return;
    }
    // The face stays in the middle of its screen: every part moves with it.
    const int shift = ((screenRect_.height() - height) >> 1) - origin_.y();
    faceSize_.setHeight(height);
    origin_.setY(origin_.y() + shift);
    // Direct children cover every part the dialog, its tables and the USB tip label make.
    for (QWidget* part : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        part->move(part->x(), part->y() + shift);
    }
    // The style sheet's picture would stay at its own size, so it is replaced once. The flag keeps
    // later growths from replacing it again. Kind 16, which has no picture, keeps its plain
    // colour.
    if (!faceImage_.isEmpty() && !faceStretched_) {
        // The picture is drawn by paintEvent, stretched to the new height.
        faceStretched_ = true;
        setStyleSheet("QWidget#TupalPopDialog{background:transparent;}");
    }
    update();
}

// The label is first made 48x42 at (40, 55). Later calls move it only for kinds 13, 1, 2 and 9,
// and only kind 13 enlarges it.
void TupalPopDialog::setIconPixmap(const QString& path) {
    if (icon_ == nullptr) {
        icon_ = Shown(Translucent(new QLabel(this)));
        icon_->resize(48, 42);
        icon_->setAlignment(Qt::AlignCenter);
        icon_->move(At(40, 55));
    }
    if (kind_ == 13) {
        icon_->resize(197, 80);
        icon_->move(At(189, 261));
    } else if (kind_ == 1 || kind_ == 2 || kind_ == 9) {
        icon_->move(At(20, 66));
    }
    icon_->setPixmap(QPixmap(path));
}

void TupalPopDialog::setLevelPixmap(const QString& path) {
    if (level_ == nullptr) {
        level_ = Shown(Translucent(new QLabel(this)));
        level_->resize(12, 20);
        level_->setAlignment(Qt::AlignCenter);
        level_->move(At(508, 94));
    }
    level_->setPixmap(QPixmap(path));
}

// Each call replaces the previous movie, which the dialog owns. The label is fitted to the new
// movie after it starts.
void TupalPopDialog::setGifMovie(const QString& path) {
    if (gif_ == nullptr) {
        gif_ = Shown(new QLabel(this));
        gif_->move(At(45, 70));
    }
    delete movie_;
    movie_ = new QMovie(path);
    gif_->setMovie(movie_);
    movie_->start();
    gif_->adjustSize();
}

// Shares lineEdit_ with initNormalLineEdit: whichever runs last sets the echo mode, size and
// place, while the other's style sheet and menu policy stay.
void TupalPopDialog::initPasswdLineEdit() {
    if (lineEdit_ == nullptr) {
        lineEdit_ = Shown(new TupalLineEdit(this));
    }
    lineEdit_->setEchoMode(QLineEdit::Password);
    lineEdit_->resize(220, 25);
    lineEdit_->move(At(89, 110));
    lineEdit_->setFocus();
}

void TupalPopDialog::initNormalLineEdit() {
    if (lineEdit_ == nullptr) {
        lineEdit_ = Shown(new TupalLineEdit(this));
    }
    lineEdit_->setContextMenuPolicy(Qt::NoContextMenu);
    lineEdit_->setEchoMode(QLineEdit::Normal);
    lineEdit_->resize(303, 40);
    lineEdit_->move(At(89, 218));
    lineEdit_->setStyleSheet("background:#FFFFFF;border: 1px solid #B9B9B9;");
    // Logs the fixed face offsets, not the edit's window position.
    KIMBAL_LOG(LOG_INFO, "move to (%d,%d)\n", 89, 218);
    lineEdit_->setFocus();
}

// Runs once per dialog. The choices get ids 0, 1 and 2 from top to bottom, which the bar reads
// back through radioGroup().
void TupalPopDialog::initRadioGroup() {
    if (radioGroup_ != nullptr) {
        return;
    }
    radioGroup_ = new QButtonGroup(this);
    const struct {
        const char* text;
        int y;
    } choices[] = {{QT_TRANSLATE_NOOP("TupalPopDialog", "Keep on top"), 104},
                   {QT_TRANSLATE_NOOP("TupalPopDialog",
                                      "Display on top only when the network connection is poor"),
                    140},
                   {QT_TRANSLATE_NOOP("TupalPopDialog", "Never display on top"), 176}};
    int id = 0;
    for (const auto& choice : choices) {
        // The texts are only marked above and are translated here at run time.
        auto* radio = Shown(new QRadioButton(PopTexts::tr(choice.text), this));
        radio->adjustSize();
        radio->move(At(36, choice.y));
        radioGroup_->addButton(radio, id++);
    }
}

// Each call adds a new label that the dialog does not keep. x and y are face offsets.
void TupalPopDialog::addTipLabel(const QString& text, int x, int y, int w, int h) {
    QLabel* label = Shown(Translucent(new QLabel(text, this)));
    label->resize(w, h);
    label->move(At(x, y));
}

// Null for an index outside 0..18, or for a label setDescibeNet has not made yet.
QLabel* TupalPopDialog::netLabel(int index) const {
    return index >= 0 && index < 19 ? net_[static_cast<size_t>(index)] : nullptr;
}

void TupalPopDialog::setDescibeNet(const QString& text, int index, bool highlight) {
    // The unsigned cast turns a negative index into a huge value, so one test rejects both ends:
    // -1 becomes 4294967295 > 18.
    if (static_cast<unsigned>(index) > 18) {
        KIMBAL_LOG(LOG_WARNING, "invald setDescibeNet index:%d\n", index);
        return;
    }
    // A reference into net_, so a label made here is stored for netLabel and later calls.
    QLabel*& label = net_[static_cast<size_t>(index)];
    if (label == nullptr) {
        label = Shown(Translucent(new QLabel(this)));
        label->move(At(kNetPositions[index].x(), kNetPositions[index].y()));
        label->setAlignment(Qt::AlignRight);
    }
    label->setText(text);
    const char* rightStyle = "font-family:SimHei;font-size: 14px;text-align: right;";
    // The right-aligned indexes 3, 5, 7, 9 and 11 get fixed widths so AlignRight has room to push
    // the text right. The other indexes are sized to their text.
    switch (index) {
        case 16:
            label->setStyleSheet("font-size: 14px;text-align: left;color: #646464;");
            label->adjustSize();
            break;
        case 0:
        case 12:
            label->setStyleSheet(
                "font-size: 14px;font-weight: 500;text-align: left;color: #000000;");
            label->adjustSize();
            break;
        case 5:
        case 7:
        case 9:
        case 11:
            label->setStyleSheet(rightStyle);
            label->resize(280, 20);
            break;
        case 3:
            label->setStyleSheet(rightStyle);
            label->resize(267, 20);
            break;
        case 14:
        case 15:
            label->setStyleSheet(rightStyle);
            label->adjustSize();
            break;
        default:
            label->setStyleSheet("font-size: 14px;color: #28292A;");
            label->adjustSize();
            break;
    }
    QPalette palette = label->palette();
    // highlight picks red text, otherwise black, through the palette, on every call.
    palette.setColor(QPalette::WindowText, highlight ? Qt::red : Qt::black);
    label->setPalette(palette);
}

// Acts only for kind 16 and only once. origin_ moves to the window's corner, so later At offsets
// count from there.
void TupalPopDialog::initSelfServiceWebView(const std::string& vdcIp, const std::string& vdcPort,
                                            const std::string& vmidInVdc, const std::string& twfid,
                                            const std::string& vmid) {
    if (kind_ != kPopSelfService || selfService_ != nullptr) {
        return;
    }
    selfService_ = new SelfServicePage(this, screenRect_, close_);
    origin_ = QPoint(0, 0);
    selfService_->initSelfServiceWebView(vdcIp, vdcPort, vmidInVdc, twfid, vmid);
}

// The web view is closed before the dialog. close() only hides the widget unless it is set to
// delete on close.
void TupalPopDialog::topCloseButtonClickSlot() {
    if (selfService_ != nullptr) {
        selfService_->closeSelfServiceWebView();
    }
    close();
}

// Only kinds 6 and 9 with an edit. activateWindow comes first so that the focus given to the edit
// also receives keys.
void TupalPopDialog::focusLineEdit() {
    if ((kind_ == kPopPassword || kind_ == kPopSnapshotConfirm) && lineEdit_ != nullptr) {
        activateWindow();
        lineEdit_->setFocus();
    }
}

// Moving the pointer into the dialog gives the edit its focus back.
void TupalPopDialog::enterEvent(QEvent* event) {
    QWidget::enterEvent(event);
    focusLineEdit();
}

// Only the self-service page, when not maximised, can be dragged. The offset is the press point
// relative to the window: a press at (500, 300) with the window at (100, 50) gives (400, 250). Any
// other button ends a drag.
void TupalPopDialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (selfService_ != nullptr) {
            selfService_->focusWebView();
        }
        focusLineEdit();
        dragging_ = selfService_ != nullptr && !selfService_->maximised();
        dragOffset_ = event->globalPos() - pos();
        return;
    }
    dragging_ = false;
}

void TupalPopDialog::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        // Keeps the pressed point under the pointer. With offset (400, 250), a pointer at (600,
        // 320) puts the window at (200, 70).
        move(event->globalPos() - dragOffset_);
    }
}

void TupalPopDialog::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_) {
        move(event->globalPos() - dragOffset_);
        dragging_ = false;
    }
}

// Return or Enter clicks OK when it is visible, and the key still goes on to QWidget. F12 with the
// self-service page only toggles its inspector.
void TupalPopDialog::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && ok_ != nullptr &&
        !ok_->isHidden()) {
        ok_->click();
    }
    if (event->key() == Qt::Key_F12 && selfService_ != nullptr) {
        selfService_->toggleInspector();
        return;
    }
    QWidget::keyPressEvent(event);
}

// A plain QWidget subclass paints its style-sheet background only through PE_Widget. The stretched
// face is drawn on top of that.
void TupalPopDialog::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    if (!faceStretched_) {
        return;
    }
    // A 474x206 picture grown to 256: top 60 and bottom 12 are copied as they are, and the source
    // middle of 134 rows is stretched to 256 - 72 = 184 rows. x centres the picture across the
    // face width.
    const QPixmap face(faceImage_);
    const int top = std::min(kFaceTopBand, face.height());
    const int bottom = std::min(kFaceBottomBand, face.height() - top);
    const int middle = face.height() - top - bottom;
    const int width = faceSize_.width();
    const int x = origin_.x() + (width - face.width()) / 2;
    const int y = origin_.y();
    painter.drawPixmap(QRect(x, y, face.width(), top), face, QRect(0, 0, face.width(), top));
    painter.drawPixmap(QRect(x, y + top, face.width(), faceSize_.height() - top - bottom), face,
                       QRect(0, top, face.width(), middle));
    painter.drawPixmap(QRect(x, y + faceSize_.height() - bottom, face.width(), bottom), face,
                       QRect(0, face.height() - bottom, face.width(), bottom));
}

}  // namespace kimbal
