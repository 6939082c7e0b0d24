#include "plot/qt_plot_window.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QSvgGenerator>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <ostream>
#include <vector>

namespace prismalux {
namespace {

QColor style_color(Style s) {
  switch (s) {
    case Style::Black: return Qt::black;
    case Style::Red:
    case Style::RedDashed: return QColor(214, 39, 40);
    case Style::Green: return QColor(44, 160, 44);
    case Style::Blue:
    case Style::BlueDots:
    case Style::BlueCrosses: return QColor(31, 119, 180);
    case Style::Extra: return QColor(148, 103, 189);  // purple
  }
  return Qt::black;
}

bool is_line(Style s) { return s != Style::BlueDots && s != Style::BlueCrosses; }

// One drawn series. It refers to the caller's data (which outlive the
// window) and draws at most a few points per pixel column (the minimum and maximum of the samples that
// fall into it), so spectra of millions of samples redraw quickly.
class Series : public QCPAbstractPlottable {
 public:
  Series(QCPAxis* key, QCPAxis* value, std::span<const double> x, std::span<const double> y, Style style)
      : QCPAbstractPlottable(key, value),
        x_(x.first(std::min(x.size(), y.size()))),
        y_(y.first(std::min(x.size(), y.size()))),
        style_(style) {
    ascending_ = std::is_sorted(x_.begin(), x_.end());
    QPen pen(style_color(style));
    pen.setWidthF(style == Style::RedDashed || style == Style::BlueCrosses ? 1.6 : 1.2);
    if (style == Style::RedDashed) pen.setStyle(Qt::DashLine);
    setPen(pen);
    setSelectable(QCP::stNone);
    setAntialiased(false);
  }

  double selectTest(const QPointF&, bool, QVariant*) const override { return -1; }
  bool points() const { return !is_line(style_); }

  QCPRange getKeyRange(bool& found, QCP::SignDomain) const override { return range(x_, found); }
  QCPRange getValueRange(bool& found, QCP::SignDomain, const QCPRange&) const override { return range(y_, found); }

 protected:
  void draw(QCPPainter* painter) override {
    if (x_.empty()) return;
    painter->setPen(mPen);
    size_t begin = 0, end = x_.size();
    if (ascending_) {  // only the samples in view, and one on either side
      const QCPRange r = keyAxis()->range();
      begin = static_cast<size_t>(std::lower_bound(x_.begin(), x_.end(), r.lower) - x_.begin());
      end = static_cast<size_t>(std::upper_bound(x_.begin(), x_.end(), r.upper) - x_.begin());
      begin = begin > 0 ? begin - 1 : 0;
      end = std::min(end + 1, x_.size());
    }
    if (!is_line(style_)) {
      painter->setBrush(style_ == Style::BlueDots ? QBrush(mPen.color()) : Qt::NoBrush);
      for (size_t i = begin; i < end; ++i) {
        if (!std::isfinite(x_[i]) || !std::isfinite(y_[i])) continue;
        const QPointF p = coordsToPixels(x_[i], y_[i]);
        if (style_ == Style::BlueDots) {
          painter->drawEllipse(p, 3, 3);
        } else {
          painter->drawLine(p + QPointF(-6, -6), p + QPointF(6, 6));
          painter->drawLine(p + QPointF(-6, 6), p + QPointF(6, -6));
        }
      }
      return;
    }
    // Polyline in data order; runs of samples within one pixel column become
    // their first, minimum, maximum and last points.
    std::vector<QPointF> pts;
    pts.reserve(std::min<size_t>(end - begin, 8 * 4096));
    const auto flush = [&] {
      if (pts.size() >= 2) painter->drawPolyline(pts.data(), static_cast<int>(pts.size()));
      pts.clear();
    };
    long column = std::numeric_limits<long>::min();
    double first = 0, lo = 0, hi = 0, last = 0;
    bool open = false;
    const auto push_column = [&](long col) {
      const double px = static_cast<double>(col);
      pts.emplace_back(px, first);
      if (lo != first && lo != last) pts.emplace_back(px, lo);
      if (hi != first && hi != last) pts.emplace_back(px, hi);
      if (last != first) pts.emplace_back(px, last);
    };
    for (size_t i = begin; i < end; ++i) {
      if (!std::isfinite(x_[i]) || !std::isfinite(y_[i])) {  // a gap in the line
        if (open) push_column(column);
        open = false;
        flush();
        continue;
      }
      const QPointF p = coordsToPixels(x_[i], y_[i]);
      const double px = std::clamp(p.x(), -1e6, 1e6), py = std::clamp(p.y(), -1e6, 1e6);
      const long col = std::lround(px);
      if (open && col == column) {
        lo = std::min(lo, py);
        hi = std::max(hi, py);
        last = py;
        continue;
      }
      if (open) push_column(column);
      column = col;
      first = lo = hi = last = py;
      open = true;
      if (pts.size() > 16384) {  // keep the polyline short; continue from its end
        const QPointF tail = pts.back();
        flush();
        pts.push_back(tail);
      }
    }
    if (open) push_column(column);
    flush();
  }

  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override {
    painter->setPen(mPen);
    const double y = rect.center().y();
    painter->drawLine(QLineF(rect.left(), y, rect.right(), y));
  }

 private:
  static QCPRange range(std::span<const double> v, bool& found) {
    double lo = INFINITY, hi = -INFINITY;
    for (double d : v)
      if (std::isfinite(d)) {
        lo = std::min(lo, d);
        hi = std::max(hi, d);
      }
    found = lo <= hi;
    return found ? QCPRange(lo, hi) : QCPRange();
  }

  std::span<const double> x_, y_;
  Style style_;
  bool ascending_ = false;
};

class QtPlotWindow : public PlotWindow {
 public:
  QtPlotWindow() {
    dialog_.setWindowTitle("prismaLux");
    dialog_.resize(960, 620);
    auto* layout = new QVBoxLayout(&dialog_);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(2);
    auto* tools = new QToolBar(&dialog_);
    layout->addWidget(tools);
    plot_ = new QCustomPlot(&dialog_);
    layout->addWidget(plot_, 1);
    coords_ = new QLabel(&dialog_);
    coords_->setMinimumHeight(18);
    layout->addWidget(coords_);

    plot_->setNoAntialiasingOnDrag(true);
    plot_->setInteraction(QCP::iRangeZoom, true);
    plot_->addLayer("markers", plot_->layer("main"), QCustomPlot::limAbove);
    plot_->layer("markers")->setMode(QCPLayer::lmBuffered);
    plot_->legend->setVisible(false);

    tools->addAction("Reset view", [this] {
      fit_ranges();
      plot_->replot();
    });
    zoom_ = tools->addAction("Zoom");
    pan_ = tools->addAction("Pan");
    zoom_->setCheckable(true);
    pan_->setCheckable(true);
    QObject::connect(zoom_, &QAction::toggled, [this](bool on) {
      if (on) pan_->setChecked(false);
      plot_->setSelectionRectMode(on ? QCP::srmZoom : QCP::srmNone);
    });
    QObject::connect(pan_, &QAction::toggled, [this](bool on) {
      if (on) zoom_->setChecked(false);
      plot_->setInteraction(QCP::iRangeDrag, on);
    });
    tools->addAction("Save figure", [this] { save_figure(); });

    for (const QKeySequence& key : {QKeySequence(Qt::Key_Q), QKeySequence(QKeySequence::Close)}) {
      auto* sc = new QShortcut(key, &dialog_);
      QObject::connect(sc, &QShortcut::activated, &dialog_, &QDialog::reject);
    }

    QObject::connect(plot_, &QCustomPlot::mouseMove, [this](QMouseEvent* e) {
      const QPointF p = e->position();
      if (!plot_->axisRect()->rect().contains(p.toPoint())) {
        coords_->clear();
        return;
      }
      coords_->setText(QString("x = %1    y = %2")
                           .arg(plot_->xAxis->pixelToCoord(p.x()), 0, 'g', 8)
                           .arg(plot_->yAxis->pixelToCoord(p.y()), 0, 'g', 6));
    });
    QObject::connect(plot_, &QCustomPlot::mousePress, [this](QMouseEvent* e) { forward(press_, e); });
    QObject::connect(plot_, &QCustomPlot::mouseRelease, [this](QMouseEvent* e) { forward(release_, e); });
  }

  DrawingHandle draw(std::span<const double> x, std::span<const double> y, Style style,
                     const std::string& label) override {
    auto* s = new Series(plot_->xAxis, plot_->yAxis, x, y, style);
    if (style == Style::RedDashed) s->setLayer("markers");
    if (!label.empty()) s->setName(QString::fromStdString(label));
    const DrawingHandle h = next_handle_++;
    drawings_[h] = s;
    if (!label.empty()) labelled_.push_back(s);
    return h;
  }

  void legend() override {
    plot_->legend->clearItems();
    for (auto* s : labelled_) s->addToLegend();
    plot_->legend->setVisible(true);
  }

  void title(const std::string& text) override {
    if (!title_) {
      plot_->plotLayout()->insertRow(0);
      title_ = new QCPTextElement(plot_, QString(), QFont("DejaVu Sans", 11));
      plot_->plotLayout()->addElement(0, 0, title_);
    }
    title_->setText(QString::fromStdString(text));
    dialog_.setWindowTitle(QString::fromStdString(text) + " - prismaLux");
  }
  void xlabel(const std::string& text) override { plot_->xAxis->setLabel(QString::fromStdString(text)); }
  void ylabel(const std::string& text) override { plot_->yAxis->setLabel(QString::fromStdString(text)); }
  void on_press(MouseHandler h) override { press_ = std::move(h); }
  void on_release(MouseHandler h) override { release_ = std::move(h); }

  Range xrange() const override { return {plot_->xAxis->range().lower, plot_->xAxis->range().upper}; }
  Range yrange() const override { return {plot_->yAxis->range().lower, plot_->yAxis->range().upper}; }
  void set_xrange(Range r) override { set_range(plot_->xAxis, r, x_set_); }
  void set_yrange(Range r) override { set_range(plot_->yAxis, r, y_set_); }

  void remove(DrawingHandle h) override {
    const auto it = drawings_.find(h);
    if (it == drawings_.end()) return;
    labelled_.erase(std::remove(labelled_.begin(), labelled_.end(), it->second), labelled_.end());
    plot_->removePlottable(it->second);
    drawings_.erase(it);
  }

  void redraw() override {
    if (!shown_) return;
    // Marker changes touch only their own layer; the spectrum is not redrawn.
    plot_->layer("markers")->replot();
  }

  void show() override {
    fit_ranges();
    plot_->replot();
    shown_ = true;
    dialog_.exec();
    shown_ = false;
  }

 private:
  void forward(const MouseHandler& handler, QMouseEvent* e) {
    // In zoom and pan mode the mouse belongs to the tool.
    if (!handler || zoom_->isChecked() || pan_->isChecked()) return;
    MouseEvent ev;
    switch (e->button()) {
      case Qt::LeftButton: ev.button = 1; break;
      case Qt::MiddleButton: ev.button = 2; break;
      case Qt::RightButton: ev.button = 3; break;
      default: return;
    }
    const QPointF p = e->position();
    if (plot_->axisRect()->rect().contains(p.toPoint())) ev.x = plot_->xAxis->pixelToCoord(p.x());
    handler(ev);
  }

  void set_range(QCPAxis* axis, Range r, bool& flag) {
    flag = true;
    if (axis->range().lower == r.first && axis->range().upper == r.second) return;
    axis->setRange(r.first, r.second);
    if (shown_) plot_->replot();
  }

  // Unless set, the view covers all drawn data, with a small margin.
  void fit_ranges() {
    bool xfound = false, yfound = false;
    double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
    bool points = false;
    for (const auto& [h, s] : drawings_) {
      points = points || s->points();
      bool f = false;
      const QCPRange kr = s->getKeyRange(f, QCP::sdBoth);
      if (f) {
        xfound = true;
        xlo = std::min(xlo, kr.lower);
        xhi = std::max(xhi, kr.upper);
      }
      const QCPRange vr = s->getValueRange(f, QCP::sdBoth, QCPRange());
      if (f) {
        yfound = true;
        ylo = std::min(ylo, vr.lower);
        yhi = std::max(yhi, vr.upper);
      }
    }
    const auto pad = [](double& lo, double& hi, double frac) {
      const double span = hi - lo;
      const double m = span > 0 ? span * frac : (std::fabs(lo) > 0 ? std::fabs(lo) * 0.05 : 0.5);
      lo -= m;
      hi += m;
    };
    if (xfound && !x_set_) {
      // Lines run from edge to edge; single points keep clear of the frame.
      pad(xlo, xhi, points ? 0.03 : 0.0);
      plot_->xAxis->setRange(xlo, xhi);
    }
    if (yfound && !y_set_) {
      pad(ylo, yhi, 0.05);
      plot_->yAxis->setRange(ylo, yhi);
    }
  }

  void save_figure() {
    const QString file = QFileDialog::getSaveFileName(&dialog_, "Save figure", "figure.png",
                                                      "PNG image (*.png);;SVG image (*.svg);;PDF document (*.pdf)");
    if (file.isEmpty()) return;
    if (file.endsWith(".svg", Qt::CaseInsensitive)) {
      QSvgGenerator svg;
      svg.setFileName(file);
      svg.setSize(plot_->size());
      svg.setViewBox(plot_->rect());
      QCPPainter painter(&svg);
      plot_->toPainter(&painter, plot_->width(), plot_->height());
    } else if (file.endsWith(".pdf", Qt::CaseInsensitive)) {
      plot_->savePdf(file);
    } else {
      plot_->savePng(file.endsWith(".png", Qt::CaseInsensitive) ? file : file + ".png");
    }
  }

  QDialog dialog_;
  QCustomPlot* plot_ = nullptr;
  QLabel* coords_ = nullptr;
  QAction* zoom_ = nullptr;
  QAction* pan_ = nullptr;
  QCPTextElement* title_ = nullptr;
  std::map<DrawingHandle, Series*> drawings_;
  std::vector<Series*> labelled_;
  DrawingHandle next_handle_ = 1;
  MouseHandler press_, release_;
  bool x_set_ = false, y_set_ = false, shown_ = false;
};

void quiet(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtFatalMsg) {
    fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
    std::abort();
  }
}

// Creates the application once. False when no display can be reached.
bool ensure_application() {
  static int state = 0;  // 0 not tried, 1 ready, -1 no display
  if (state != 0) return state > 0;
  const char* requested = std::getenv("QT_QPA_PLATFORM");
  if (!requested || !*requested) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      state = -1;
      return false;
    }
    // Try the display; fall back to a platform that always starts, and tell
    // the user instead of aborting.
    setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
  }
  static int argc = 1;
  static char name[] = "prismalux";
  static char* argv[] = {name, nullptr};
  const QtMessageHandler previous = qInstallMessageHandler(quiet);
  static QApplication* app = new QApplication(argc, argv);
  qInstallMessageHandler(previous);
  const bool fell_back = (!requested || !*requested) && QGuiApplication::platformName() == "offscreen";
  state = fell_back ? -1 : 1;
  (void)app;
  return state > 0;
}

}  // namespace

std::unique_ptr<PlotWindow> QtPlotBackend::open() {
  if (!ensure_application())
    return unavailable_window(
        out_, "Plot windows need a graphical display, and none was found (DISPLAY is not set or not reachable).");
  return std::make_unique<QtPlotWindow>();
}

}  // namespace prismalux

// Entry point for loading the library at run time.
extern "C" __attribute__((visibility("default"))) prismalux::PlotBackend* prismalux_make_plot_backend(
    std::ostream* out) {
  return new prismalux::QtPlotBackend(*out);
}
