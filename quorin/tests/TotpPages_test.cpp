// The TOTP pages offscreen: code entry, the secret and its otpauth URI, the
// QR code read back by zbarimg, refreshing, the two views and a name too
// long for a QR code.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "QtFixture.h"
#include "TotpDialogs.h"
#include "TotpTools.h"

namespace {

// Base32 here follows the standard alphabet with the "=" padding left off. For example, "f" is
// 0x66, or 01100110; its 5-bit groups are 01100 (12, "M") and 110 filled out to 11000 (24, "Y"),
// which gives "MY".
TEST(TotpSecret, Base32AndTheUri) {
    const struct {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""},
                 {"f", "MY"},
                 {"foobar", "MZXW6YTBOI"},
                 {"12345678901234567890", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"},
                 {"\xff\xff\xff\xff\xff", "77777777"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // QByteArray built from a const char* stops at the first zero byte, so the empty case
        // yields an empty array and an empty text.
        EXPECT_EQ(totp::Base32(QByteArray(c.bytes)), c.text);
    }
    // 32 base32 characters carry 160 bits, which is 20 bytes of key.
    const QRegularExpression shape("^[A-Z2-7]{32}$");
    const QString first = totp::NewSecretKey();
    const QString second = totp::NewSecretKey();
    EXPECT_TRUE(shape.match(first).hasMatch()) << first.toStdString();
    // Made from the CSPRNG: two keys of the same second differ.
    EXPECT_NE(first, second);
    // The label and the issuer are percent-encoded, with space as %20, "@" as %40, "/" as %2F and
    // "ü" as its UTF-8 bytes %C3%BC. The secret goes in as given.
    EXPECT_EQ(totp::OtpauthUri("john doe@corp", "ABC", QString::fromUtf8("My VDC/ü")),
              "otpauth://totp/john%20doe%40corp?secret=ABC&issuer=My%20VDC%2F%C3%BC");
}

class TotpPageTest : public qttest::QtFixture {};

TEST_F(TotpPageTest, CodeEntryOnBothPages) {
    TotpAuthDialog auth;
    TotpBindDialog bind;
    ASSERT_EQ(auth.setupUI(), 0);
    ASSERT_EQ(bind.setupUI(), 0);
    // Both dialogs are cast to their shared TotpCodePage base, so the same entry checks run
    // against each of them.
    for (TotpCodePage* page :
         {static_cast<TotpCodePage*>(&auth), static_cast<TotpCodePage*>(&bind)}) {
        SCOPED_TRACE(page->objectName().toStdString());
        QSignalSpy sends(page, &TotpCodePage::confirmButtonClicked);
        page->showWidget();
        EXPECT_EQ(page->size(), QSize(480, 296));
        // The input keeps only digits, up to six. Confirm is enabled, and the text turns black,
        // only at exactly six digits: "12a3" drops the letter and keeps "123", and "1234567"
        // refuses the seventh digit.
        const struct {
            const char* typed;
            const char* kept;
            bool ok;
        } cases[] = {{"+", "", false},
                     {"-", "", false},
                     {"12345", "12345", false},
                     {"123456", "123456", true},
                     {"1234567", "123456", true},
                     {"12a3", "123", false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.typed);
            page->codeInput()->clear();
            QTest::keyClicks(page->codeInput(), c.typed);
            EXPECT_EQ(page->codeInput()->text(), c.kept);
            EXPECT_EQ(page->confirmButton()->isEnabled(), c.ok);
            EXPECT_EQ(page->codeInput()->styleSheet(), c.ok ? "color:black;" : "color:red;");
        }
        // Enter with five digits sends nothing. Enter with six digits sends once, then locks the
        // input and the button until showWidget clears the input and unlocks it.
        page->codeInput()->setText("12345");
        page->doKeyEnterResponse();
        EXPECT_EQ(sends.count(), 0);
        page->codeInput()->setText("654321");
        page->doKeyEnterResponse();
        ASSERT_EQ(sends.count(), 1);
        EXPECT_EQ(sends[0][0].toString(), "654321");
        EXPECT_FALSE(page->codeInput()->isEnabled());
        EXPECT_FALSE(page->confirmButton()->isEnabled());
        page->showWidget();
        EXPECT_TRUE(page->codeInput()->isEnabled());
        EXPECT_TRUE(page->codeInput()->text().isEmpty());
        EXPECT_FALSE(page->confirmButton()->isEnabled());
        // The signal's second argument is empty from the auth page and the bound secret from the
        // bind page.
        if (page == &auth) {
            EXPECT_TRUE(sends[0][1].toString().isEmpty());
        } else {
            EXPECT_EQ(sends[0][1].toString(), bind.secretKey());
            EXPECT_EQ(bind.secretKey().size(), 32);
        }
        // Return and Close both emit cancelButtonClicked, each with true.
        QSignalSpy backs(page, &TotpCodePage::cancelButtonClicked);
        page->returnButton()->click();
        page->closeButton()->click();
        ASSERT_EQ(backs.count(), 2);
        EXPECT_TRUE(backs[0][0].toBool());
        EXPECT_TRUE(backs[1][0].toBool());
    }
}

TEST_F(TotpPageTest, TheQrCodeReadsAsTheUriAndRefreshes) {
    TotpBindDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    // The user name carries markup. The label must show it as plain text, and the URI
    // percent-encodes it.
    page.setBindInfo("Morvane VDC", "<b>demo user</b>");
    page.refresh();
    page.showWidget();
    EXPECT_EQ(page.issuerLabel()->text(), "Morvane VDC");
    EXPECT_EQ(page.userLabel()->text(), "<b>demo user</b>");
    EXPECT_EQ(page.userLabel()->textFormat(), Qt::PlainText);
    const QString key = page.secretKey();
    // The 32-character key is shown as two lines of 16, with the whole key in the tooltip.
    EXPECT_EQ(page.secretLabel()->text(), key.left(16) + "\n" + key.mid(16));
    EXPECT_EQ(page.secretLabel()->toolTip(), key);
    const QPixmap code = page.qrLabel()->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(code.size(), QSize(160, 160));
    // ReadQr frames the pixmap, saves it under the fixture's root and returns what zbarimg reads
    // from it.
    EXPECT_EQ(totptools::ReadQr(code, QString::fromStdString(root().path()) + "/qr.png"),
              "otpauth://totp/%3Cb%3Edemo%20user%3C%2Fb%3E?secret=" + key.toStdString() +
                  "&issuer=Morvane%20VDC");

    // The refresh timer runs while shown, every three minutes; Back stops it.
    EXPECT_TRUE(page.refreshTimer()->isActive());
    EXPECT_EQ(page.refreshTimer()->interval(), TotpBindDialog::kRefreshMs);
    page.codeInput()->setText("123");
    // A 1 ms restart makes a refresh happen at once. The key changes while the typed "123" stays,
    // and the normal interval is restored afterwards.
    page.refreshTimer()->start(1);
    ASSERT_TRUE(qttest::WaitFor([&] { return page.secretKey() != key; }));
    page.refreshTimer()->start(TotpBindDialog::kRefreshMs);
    EXPECT_EQ(page.secretLabel()->toolTip(), page.secretKey());
    EXPECT_EQ(page.codeInput()->text(), "123");
    page.returnButton()->click();
    EXPECT_FALSE(page.refreshTimer()->isActive());

    // The links switch between the QR code and the manual view.
    EXPECT_TRUE(page.qrView());
    // The "manual" link hides the QR code and shows the secret text; "automatical" switches back.
    emit page.instructions()->linkActivated("manual");
    EXPECT_FALSE(page.qrView());
    EXPECT_FALSE(page.qrLabel()->isVisible());
    EXPECT_TRUE(page.secretLabel()->isVisible());
    emit page.instructions()->linkActivated("automatical");
    EXPECT_TRUE(page.qrView());
    EXPECT_FALSE(page.secretLabel()->isVisible());
}

TEST_F(TotpPageTest, ANameOverTheCodesCapacityIsSaidOnThePage) {
    QImage image;
    // 3000 characters exceed what a QR code holds, so QrImage returns false and leaves the image
    // null.
    EXPECT_FALSE(totp::QrImage(QString(3000, 'a'), image));
    EXPECT_TRUE(image.isNull());
    TotpBindDialog page;
    ASSERT_EQ(page.setupUI(), 0);
    // A 1400-character user name makes the page's URI too long. The label shows the notice text in
    // place of a pixmap.
    page.setBindInfo("VDC", QString(1400, 'u'));
    page.refresh();
    page.showWidget();
    EXPECT_TRUE(page.qrLabel()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(page.qrLabel()->text(),
              "The account and issuer names are too long for a QR code. Please add the user to "
              "the app manually.");
    // The key is still there to be typed in by hand, and sent with the code.
    EXPECT_EQ(page.secretLabel()->toolTip(), page.secretKey());
    // Even without a QR code, confirming a six-digit code still sends the page's secret key.
    QSignalSpy sends(&page, &TotpCodePage::confirmButtonClicked);
    page.codeInput()->setText("123456");
    page.confirmButton()->click();
    ASSERT_EQ(sends.count(), 1);
    EXPECT_EQ(sends[0][1].toString(), page.secretKey());
}

}  // namespace
