// Draws every picture the main window shows, plus the program icon, and writes
// them as PNG files into the directory named on the command line. Each window
// picture is written twice: name.png at its logical size and name@2x.png at
// double size. Everything is drawn from outlines, so both come out sharp.

#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace {

const QColor kRed(255, 0, 0);

[[noreturn]] void fail(const QString& message)
{
    std::fprintf(stderr, "make-assets: %s\n", qPrintable(message));
    std::exit(1);
}

// Only the fonts of fonts-dejavu-core may be used. Silent substitution would
// change the lettering without anyone noticing, so a missing face is an error.
QFont dejaVu(const QString& family, bool bold)
{
    QFont font(family);
    font.setPixelSize(100);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setStretch(QFont::Unstretched);
    font.setStyle(QFont::StyleNormal);
    font.setHintingPreference(QFont::PreferNoHinting);
    font.setStyleStrategy(QFont::StyleStrategy(QFont::PreferOutline | QFont::NoFontMerging));

    const QFontInfo info(font);
    const QString wantedStyle = bold ? QStringLiteral("Bold") : QStringLiteral("Book");
    if (info.family() != family || info.styleName() != wantedStyle)
        fail(QStringLiteral("font \"%1 %2\" not found (got \"%3 %4\"); install fonts-dejavu-core")
                 .arg(family, wantedStyle, info.family(), info.styleName()));
    return font;
}

// Outline of a line of text with its baseline at y = 0, 100 px font size.
QPainterPath textPath(const QString& text, const QFont& font, qreal letterSpacing = 0)
{
    QFont spaced = font;
    if (letterSpacing != 0)
        spaced.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    QPainterPath path;
    path.addText(0, 0, spaced, text);
    return path;
}

// Scales the path to the given cap height and centres it in `box`. Centring on
// the capitals instead of the ink keeps descenders from pushing words upwards.
QPainterPath placeByCaps(const QPainterPath& path, const QFont& font, qreal capHeight, const QRectF& box)
{
    const qreal fontCap = textPath(QStringLiteral("H"), font).boundingRect().height();
    const qreal scale = capHeight / fontCap;
    const QRectF ink = path.boundingRect();
    QTransform t;
    t.translate(box.center().x() - ink.center().x() * scale, box.center().y() + capHeight / 2);
    t.scale(scale, scale);
    return t.map(path);
}

// Gaussian blur of a single-channel float image, in place.
void blur(std::vector<float>& a, int w, int h, qreal sigma)
{
    const int radius = int(std::ceil(sigma * 3));
    std::vector<float> kernel(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += kernel[i + radius] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (float& k : kernel)
        k /= sum;

    std::vector<float> tmp(a.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int i = -radius; i <= radius; ++i)
                if (x + i >= 0 && x + i < w)
                    v += kernel[i + radius] * a[y * w + x + i];
            tmp[y * w + x] = v;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float v = 0;
            for (int i = -radius; i <= radius; ++i)
                if (y + i >= 0 && y + i < h)
                    v += kernel[i + radius] * tmp[(y + i) * w + x];
            a[y * w + x] = v;
        }
}

QImage blackCanvas(QSize logical, int scale)
{
    QImage image(logical * scale, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

// Paints a red halo around `shape` (given in logical pixels) onto `image`.
// The halo is the blurred coverage of the shape, boosted so that it stays
// visible a few pixels out and still fades to black well inside the picture.
void paintGlow(QImage& image, const QPainterPath& shape, int scale, qreal sigma, qreal strength)
{
    const int w = image.width();
    const int h = image.height();
    QImage mask(w, h, QImage::Format_Grayscale8);
    mask.fill(0);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        p.fillPath(shape, Qt::white);
    }
    std::vector<float> a(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const uchar* row = mask.constScanLine(y);
        for (int x = 0; x < w; ++x)
            a[size_t(y) * w + x] = row[x] / 255.0f;
    }
    blur(a, w, h, sigma * scale);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float g = std::min(1.0f, float(strength) * a[size_t(y) * w + x]);
            const int add = int(std::lround(g * 255));
            row[x] = qRgb(std::min(255, qRed(row[x]) + add), qGreen(row[x]), qBlue(row[x]));
        }
    }
}

// --- Window pictures -------------------------------------------------------

QImage drawTitle(int scale)
{
    const QSize size(475, 83);
    QImage image = blackCanvas(size, scale);
    QFont font = dejaVu(QStringLiteral("DejaVu Sans"), true);
    font.setWordSpacing(-12);
    QPainterPath path = textPath(QStringLiteral("GLIX Killer"), font, 4);
    // The window's border covers the picture's last columns: the lettering is fitted
    // to the part that shows, leaving room for the outline.
    constexpr qreal kShownWidth = 467;
    const QRectF ink = path.boundingRect();
    const qreal scaleToFit = std::min((kShownWidth - 24) / ink.width(), (size.height() - 14) / ink.height());
    QTransform t;
    t.translate(kShownWidth / 2.0 - ink.center().x() * scaleToFit,
                size.height() / 2.0 - ink.center().y() * scaleToFit);
    t.scale(scaleToFit, scaleToFit);
    path = t.map(path);
    const QRectF box = path.boundingRect();

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);

    // Dark outer rim, a thin light rim inside it, then the brushed grey face.
    p.strokePath(path, QPen(QColor(72, 72, 72), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.strokePath(path, QPen(QColor(200, 200, 200), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QLinearGradient face(box.topLeft(), box.bottomLeft());
    face.setColorAt(0.0, QColor(176, 176, 176));
    face.setColorAt(0.48, QColor(142, 142, 142));
    face.setColorAt(0.52, QColor(118, 118, 118));
    face.setColorAt(1.0, QColor(96, 96, 96));
    p.fillPath(path, face);
    // A faint inner shadow along the lower edges gives the face some depth.
    p.setClipPath(path);
    p.strokePath(path.translated(-1.2, -1.2), QPen(QColor(60, 60, 60, 150), 2));
    return image;
}

QImage drawThinLine(QSize size, const QString& text, qreal capHeight, int scale)
{
    QImage image = blackCanvas(size, scale);
    const QFont font = dejaVu(QStringLiteral("DejaVu Sans"), false);
    const QPainterPath path
        = placeByCaps(textPath(text, font, 1), font, capHeight, QRectF(QPointF(0, 0), size));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.fillPath(path, QColor(184, 184, 184));
    // Shaving the outlines makes the book weight read as a light one.
    p.strokePath(path, QPen(Qt::black, 0.4));
    return image;
}

QImage drawTagline(int scale)
{
    return drawThinLine(QSize(256, 33), QStringLiteral("solid walls for every level"), 10.5, scale);
}

QImage drawAuthor(int scale)
{
    return drawThinLine(QSize(150, 34), QStringLiteral("by the GLIX Killer team"), 8.7, scale);
}

QImage drawRedBar(int scale)
{
    const QSize size(460, 25);
    QImage image = blackCanvas(size, scale);
    const QRectF core(14, 10, size.width() - 28, 5);
    QPainterPath bar;
    bar.addRoundedRect(core, 2.5, 2.5);
    paintGlow(image, bar, scale, 2.6, 1.7);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.fillPath(bar, kRed);
    // Hot centre line so the bar reads as lit rather than painted.
    QPainterPath hot;
    hot.addRoundedRect(core.adjusted(2, 1.6, -2, -1.6), 0.9, 0.9);
    p.fillPath(hot, QColor(255, 120, 100));
    return image;
}

// The three buttons share one letter size so they look like a set.
QImage drawButton(QSize size, const QString& text, int scale)
{
    QImage image = blackCanvas(size, scale);
    const QFont font = dejaVu(QStringLiteral("DejaVu Sans"), true);
    const QPainterPath path = placeByCaps(textPath(text, font), font, 13, QRectF(QPointF(0, 0), size));
    paintGlow(image, path, scale, 1.6, 1.3);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.fillPath(path, kRed);
    return image;
}

// --- Icon ------------------------------------------------------------------

// The classic 16-colour palette.
const QColor kBlack(0, 0, 0);
const QColor kGrey(128, 128, 128);
const QColor kSilver(192, 192, 192);
const QColor kWhite(255, 255, 255);
const QColor kNavy(0, 0, 128);
const QColor kTeal(0, 128, 128);
const QColor kCyan(0, 255, 255);
const QColor kLime(0, 255, 0);

// Pixel art without antialiasing: every pixel is one of the palette colours or
// transparent, which keeps the icon crisp at the small sizes desktops use.
QImage drawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    const auto box = [&](int x, int y, int w, int h, const QColor& c) { p.fillRect(x, y, w, h, c); };

    if (size == 16) {
        // Cabinet with bevel.
        box(0, 0, 16, 12, kBlack);
        box(1, 1, 14, 10, kSilver);
        box(1, 1, 14, 1, kWhite);
        box(1, 1, 1, 10, kWhite);
        box(1, 10, 14, 1, kGrey);
        box(14, 2, 1, 9, kGrey);
        // Recessed screen with glare.
        box(2, 2, 12, 7, kWhite);
        box(2, 2, 11, 6, kGrey);
        box(3, 3, 10, 5, kTeal);
        box(4, 4, 3, 1, kCyan);
        box(4, 5, 1, 1, kCyan);
        // Power light.
        box(12, 9, 1, 1, kLime);
        // Neck and foot.
        box(6, 12, 4, 1, kBlack);
        box(7, 12, 2, 1, kGrey);
        box(3, 13, 10, 3, kBlack);
        box(4, 14, 8, 1, kSilver);
        return image;
    }

    // 32 and up share one design; each larger size scales every cell.
    const int u = size / 32;
    const auto cell
        = [&](int x, int y, int w, int h, const QColor& c) { box(x * u, y * u, w * u, h * u, c); };
    // Cabinet: black edge, silver body lit from the top left.
    cell(1, 2, 30, 21, kBlack);
    cell(2, 3, 28, 19, kSilver);
    cell(2, 3, 28, 1, kWhite);
    cell(2, 3, 1, 19, kWhite);
    cell(2, 21, 28, 1, kGrey);
    cell(29, 4, 1, 18, kGrey);
    // Recessed screen: shadow on top and left, highlight on bottom and right.
    cell(4, 5, 24, 13, kGrey);
    cell(5, 6, 23, 12, kWhite);
    cell(5, 6, 22, 11, kNavy);
    cell(6, 7, 21, 10, kTeal);
    // Glare in the top-left corner of the glass.
    cell(7, 8, 5, 1, kCyan);
    cell(7, 9, 3, 1, kCyan);
    cell(7, 10, 1, 1, kCyan);
    // A prompt and cursor on the screen.
    cell(8, 13, 1, 1, kWhite);
    cell(10, 13, 3, 1, kWhite);
    // Power light and a control button.
    cell(26, 19, 2, 1, kLime);
    cell(22, 19, 3, 1, kGrey);
    // Neck.
    cell(12, 23, 8, 2, kBlack);
    cell(13, 23, 6, 2, kGrey);
    // Foot.
    cell(6, 25, 20, 5, kBlack);
    cell(7, 26, 18, 3, kSilver);
    cell(7, 26, 18, 1, kWhite);
    cell(7, 28, 18, 1, kGrey);
    return image;
}

// The level file type: a page of text with a red wall on it, one brick of it
// missing, in the same palette and pixel style as the program icon.
QImage drawLevelIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    const auto box = [&](int x, int y, int w, int h, const QColor& c) { p.fillRect(x, y, w, h, c); };
    const QColor darkRed(128, 0, 0);

    if (size == 16) {
        // One character a pixel: # edge, . paper, g grey, s silver, r red, m mortar.
        static constexpr const char* kRows[16] = {
            "  #########     ", "  #.......g#    ", "  #.ggggg.gs#   ", "  #.......gss#  ",
            "  #.ggggggggg#  ", "  #..........#  ", "  #..........#  ", "  #..........#  ",
            "  #.rrrmrrrr.#  ", "  #.rrrmrrrr.#  ", "  #.mmmmmmmm.#  ", "  #.rm...mrr.#  ",
            "  #.mmmmmmmm.#  ", "  #.rrrmrrrr.#  ", "  #..........#  ", "  ############  ",
        };
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                switch (kRows[y][x]) {
                case '#':
                    box(x, y, 1, 1, kBlack);
                    break;
                case '.':
                    box(x, y, 1, 1, kWhite);
                    break;
                case 'g':
                    box(x, y, 1, 1, kGrey);
                    break;
                case 's':
                    box(x, y, 1, 1, kSilver);
                    break;
                case 'r':
                    box(x, y, 1, 1, kRed);
                    break;
                case 'm':
                    box(x, y, 1, 1, darkRed);
                    break;
                default:
                    break;
                }
            }
        }
        return image;
    }

    const int u = size / 32;
    const auto cell
        = [&](int x, int y, int w, int h, const QColor& c) { box(x * u, y * u, w * u, h * u, c); };
    // Page: black edge, white paper, the top right corner folded down.
    cell(4, 1, 18, 1, kBlack);
    cell(4, 1, 1, 30, kBlack);
    cell(4, 30, 24, 1, kBlack);
    cell(27, 7, 1, 24, kBlack);
    cell(5, 2, 16, 28, kWhite);
    cell(21, 8, 6, 22, kWhite);
    for (int step = 0; step < 6; ++step) {
        cell(21 + step, 1 + step, 1, 1, kBlack);
        cell(21, 2 + step, step, 1, kSilver);
    }
    cell(21, 1, 1, 7, kBlack);
    cell(21, 7, 7, 1, kBlack);
    cell(21, 2, 1, 5, kGrey);
    // Lines of text.
    for (const int y : {4, 7, 10})
        cell(7, y, y == 4 ? 11 : 12, 1, kGrey);
    // A red brick wall, one brick of it missing: the surface that is not there.
    cell(7, 14, 18, 13, kRed);
    for (const int y : {17, 20, 23})
        cell(7, y, 18, 1, darkRed);
    for (const auto& [x, y] : {std::pair{12, 14},
                               {19, 14},
                               {9, 18},
                               {16, 18},
                               {22, 18},
                               {12, 21},
                               {19, 21},
                               {9, 24},
                               {16, 24},
                               {22, 24}})
        cell(x, y, 1, 3, darkRed);
    cell(13, 21, 6, 2, kWhite);
    return image;
}

struct Picture {
    const char* name;
    QSize size;
    std::function<QImage(int scale)> draw;
};

void save(const QImage& image, const QString& path)
{
    if (!image.save(path, "PNG"))
        fail(QStringLiteral("cannot write %1").arg(path));
    std::printf("%s (%dx%d)\n", qPrintable(path), image.width(), image.height());
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    if (argc != 2) {
        std::fprintf(stderr, "usage: make-assets OUTPUT_DIRECTORY\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists())
        fail(QStringLiteral("no such directory: %1").arg(out.path()));

    const std::vector<Picture> pictures = {
        {"title", {475, 83}, drawTitle},
        {"tagline", {256, 33}, drawTagline},
        {"author", {150, 34}, drawAuthor},
        {"redbar", {460, 25}, drawRedBar},
        {"kill",
         {147, 30},
         [](int s) {
             return drawButton({147, 30}, QStringLiteral("Kill GLIXs"), s);
         }},
        {"help",
         {156, 34},
         [](int s) {
             return drawButton({156, 34}, QStringLiteral("Help/About"), s);
         }},
        {"quit",
         {62, 39},
         [](int s) {
             return drawButton({62, 39}, QStringLiteral("Quit"), s);
         }},
    };
    for (const Picture& picture : pictures) {
        for (int scale : {1, 2}) {
            const QImage image = picture.draw(scale);
            if (image.size() != picture.size * scale)
                fail(QStringLiteral("%1 drawn at the wrong size").arg(picture.name));
            const QString suffix = scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
            save(image, out.filePath(QStringLiteral("%1%2.png").arg(picture.name, suffix)));
        }
    }
    for (int size : {16, 32, 64, 128, 256}) {
        save(drawIcon(size), out.filePath(QStringLiteral("icon-%1.png").arg(size)));
        save(drawLevelIcon(size), out.filePath(QStringLiteral("level-icon-%1.png").arg(size)));
    }
    return 0;
}
