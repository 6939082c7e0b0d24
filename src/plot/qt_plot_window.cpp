/*
 * Shows spectra and camera frames in a modal Qt dialog that holds a QCustomPlot, a toolbar and a
 * status line. The backend's open() creates the QApplication at the first window, or returns a
 * window of the unavailable kind when no display answers. A caller adds curves, labels and mouse
 * handlers, then calls show(), which fits the view and blocks in the event loop until the dialog
 * closes. Meanwhile the handlers may add or remove markers and ask for redraws. Curves are kept by
 * handle in maps that view fitting, the logarithmic scale and name placement read. Red dashed
 * markers are hidden and used again on a layer of their own.
 */
#include "plot/qt_plot_window.h"
#include "plot/qt_series.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QSvgGenerator>
#include <QTimer>
#include <QToolBar>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

namespace prismalux {
namespace {

// Ownership follows Qt: the dialog owns its child widgets, and the plot owns the series, items and
// layout elements created on it. The raw pointers in the members therefore only refer to these
// objects and must not be deleted here. A series goes through removePlottable() instead.
class QtPlotWindow : public PlotWindow {
 public:
  // Builds the whole widget tree up front, so that later methods can use the plot, both labels and
  // the two tool actions without null checks. The title, the caption and the lower panel are the
  // parts created on demand.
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
    auto* status = new QHBoxLayout();
    hint_ = new QLabel(&dialog_);
    coords_ = new QLabel(&dialog_);
    coords_->setMinimumHeight(18);
    coords_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    status->addWidget(hint_, 1);
    status->addWidget(coords_);
    layout->addLayout(status);

    plot_->setNoAntialiasingOnDrag(true);
    plot_->setInteraction(QCP::iRangeZoom, true);
    plot_->addLayer("markers", plot_->layer("main"), QCustomPlot::limAbove);
    // A buffered layer has its own paint buffer, which is what lets redraw() repaint the markers
    // alone.
    plot_->layer("markers")->setMode(QCPLayer::lmBuffered);
    plot_->legend->setVisible(false);
    // The legend never hides the data: it lets them show through.
    plot_->legend->setBrush(QColor(255, 255, 255, 150));
    plot_->legend->setBorderPen(QPen(QColor(0, 0, 0, 90)));
    // The wheel zooms the wavelength axis; with Ctrl held, the intensity axis.
    plot_->axisRect()->setRangeZoom(Qt::Horizontal);
    // QCustomPlot emits mouseWheel before it hands the event to the axis rectangles, so the
    // direction chosen here already applies to the wheel step being handled. It is set on the
    // lower panel as well, since axisRects() returns both.
    QObject::connect(plot_, &QCustomPlot::mouseWheel, [this](QWheelEvent* e) {
      const Qt::Orientation o = (e->modifiers() & Qt::ControlModifier) ? Qt::Vertical : Qt::Horizontal;
      for (QCPAxisRect* r : plot_->axisRects()) r->setRangeZoom(o);
    });
    // Border markers (at most three at a time) exist from the start, hidden,
    // so that clicks only ever redraw the markers' own layer.
    for (int i = 0; i < 3; ++i) {
      auto* m = new Series(plot_->xAxis, plot_->yAxis, Style::RedDashed);
      m->setLayer("markers");
      m->setVisible(false);
      spare_markers_.push_back(m);
    }

    // Must run before any mouse event or hint is handled: forward() and show_hint() read zoom_ and
    // pan_, which are created here.
    add_tools(tools);

    for (const QKeySequence& key : {QKeySequence(Qt::Key_Q), QKeySequence(QKeySequence::Close)}) {
      auto* sc = new QShortcut(key, &dialog_);
      QObject::connect(sc, &QShortcut::activated, &dialog_, &QDialog::reject);
    }

    QObject::connect(plot_, &QCustomPlot::mouseMove, [this](QMouseEvent* e) {
      const QPointF p = e->position();
      // Positions over the axis labels or the lower panel have no meaning on these axes, so the
      // readout is cleared there.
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

  // Creates or reuses a series and returns the handle that remove() takes. The series refers to
  // the samples in `x` and `y` without copying them, so the caller's arrays must stay alive and in
  // place as long as it is drawn. Nothing is repainted here: the caller follows with redraw() for
  // markers or replot() for other curves.
  DrawingHandle draw(std::span<const double> x, std::span<const double> y, Style style,
                     const std::string& label) override {
    Series* s = nullptr;
    if (style == Style::RedDashed && !spare_markers_.empty()) {
      // Markers come and go with every click: a hidden one is used again, so
      // that only their own layer is redrawn.
      s = spare_markers_.back();
      spare_markers_.pop_back();
      s->setVisible(true);
    } else {
      // The constructor of a plottable registers it with the plot that owns the axes, and the plot
      // deletes it later.
      s = new Series(plot_->xAxis, plot_->yAxis, style);
      if (style == Style::RedDashed) s->setLayer("markers");
    }
    s->set_data(x, y);
    if (!label.empty()) s->setName(QString::fromStdString(label));
    // Handles come from one counter shared with draw_lower(), so no two drawings of a window have
    // the same one. Counting starts at 1, so 0 is not handed out.
    const DrawingHandle h = next_handle_++;
    drawings_[h] = s;
    if (!label.empty()) labelled_.push_back(s);
    return h;
  }

  void legend() override {
    // Cleared first, so that a second call does not list the same curves twice.
    plot_->legend->clearItems();
    for (auto* s : labelled_) s->addToLegend();
    plot_->legend->setVisible(true);
  }

  void title(const std::string& text) override {
    if (!title_) {
      // A new row at the top pushes the plot, and a caption if there is one, down by one. The
      // element is made once; later calls only change its text.
      plot_->plotLayout()->insertRow(0);
      title_ = new QCPTextElement(plot_, QString(), QFont("DejaVu Sans", 11));
      plot_->plotLayout()->addElement(0, 0, title_);
    }
    title_->setText(QString::fromStdString(text));
    title_text_ = QString::fromStdString(text);
    set_window_title();
  }
  void file_name(const std::string& text) override {
    file_ = QString::fromStdString(text);
    set_window_title();
  }
  void hint(const std::string& text) override {
    hint_text_ = QString::fromStdString(text);
    show_hint();
  }
  int tool_clicks() const override { return tool_clicks_; }

  // Draws a frame as a colour map. `values` is row by row: pixel (x, y) is at y * width + x, so in
  // a frame 100 wide pixel (3, 2) is value 203. An empty size or too few values draws nothing and
  // leaves the view as it was.
  void image(std::span<const float> values, long width, long height) override {
    if (width <= 0 || height <= 0 || values.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    auto* map = new QCPColorMap(plot_->xAxis, plot_->yAxis);
    map->data()->setSize(static_cast<int>(width), static_cast<int>(height));
    // The range names the centres of the first and last cells, so cell i lies at coordinate i and
    // mouse coordinates are pixel numbers.
    map->data()->setRange(QCPRange(0, static_cast<double>(width - 1)), QCPRange(0, static_cast<double>(height - 1)));
    for (long y = 0; y < height; ++y)
      for (long x = 0; x < width; ++x)
        map->data()->setCell(static_cast<int>(x), static_cast<int>(y), values[static_cast<size_t>(y * width + x)]);
    map->setGradient(QCPColorGradient::gpThermal);
    // The colour scale spans 0 to 1, whatever the frame's own lowest and highest values are.
    map->setDataRange(QCPRange(0, 1));
    map->setInterpolate(false);
    // A frame's window is accepted with Enter too.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* sc = new QShortcut(QKeySequence(key), &dialog_);
      QObject::connect(sc, &QShortcut::activated, &dialog_, &QDialog::reject);
    }
    // Half a pixel more on either side shows the edge cells whole: a width of 100 gives -0.5 to
    // 99.5.
    plot_->xAxis->setRange(-0.5, static_cast<double>(width) - 0.5);
    plot_->yAxis->setRange(-0.5, static_cast<double>(height) - 0.5);
    // The map is not in drawings_, so fit_ranges() would not count it. Marking both axes as set
    // keeps curves drawn over the frame from changing the view.
    x_set_ = y_set_ = true;
  }

  void caption(const std::string& text) override {
    // A line or two under the title, outside the plotting area: it never
    // hides the data.
    if (!caption_) {
      // The caption goes under the title if there is one, else on top. A title added later is
      // inserted at row 0 and moves the caption down, so the order holds whichever comes first.
      const int row = title_ ? 1 : 0;
      plot_->plotLayout()->insertRow(row);
      caption_ = new QCPTextElement(plot_, QString(), QFont("DejaVu Sans Mono", 9));
      caption_->setTextColor(QColor(60, 60, 60));
      plot_->plotLayout()->addElement(row, 0, caption_);
    }
    caption_->setText(QString::fromStdString(text));
  }

  // Marks a stretch of the x axis over the full height of the plot. Its sides are in plot
  // coordinates and move with zoom and pan, while top and bottom are fractions of the axis
  // rectangle (0 top, 1 bottom) and stay put when the intensity range changes.
  void shade(double from, double to, const std::string& label) override {
    auto* band = new QCPItemRect(plot_);
    band->setLayer("background");
    band->topLeft->setTypeX(QCPItemPosition::ptPlotCoords);
    band->topLeft->setTypeY(QCPItemPosition::ptAxisRectRatio);
    band->bottomRight->setTypeX(QCPItemPosition::ptPlotCoords);
    band->bottomRight->setTypeY(QCPItemPosition::ptAxisRectRatio);
    // The ends may come in either order; the smaller becomes the left side.
    band->topLeft->setCoords(std::min(from, to), 0);
    band->bottomRight->setCoords(std::max(from, to), 1);
    band->setPen(Qt::NoPen);
    // Its own colour: grey is for what a fit left out.
    band->setBrush(QColor(255, 150, 0, 40));
    band->setClipToAxisRect(true);
    if (!label.empty()) {
      // Upright in the middle of the band, so that a narrow band is named too.
      auto* text = new QCPItemText(plot_);
      text->position->setTypeX(QCPItemPosition::ptPlotCoords);
      text->position->setTypeY(QCPItemPosition::ptAxisRectRatio);
      text->position->setCoords(0.5 * (from + to), 0.03);
      text->setRotation(-90);
      // The alignment applies before the turn of -90 degrees, which carries the right end of the
      // text to the top. The name therefore ends 3% below the top edge and hangs down from there.
      text->setPositionAlignment(Qt::AlignRight | Qt::AlignVCenter);
      text->setText(QString::fromStdString(label));
      text->setFont(QFont("DejaVu Sans", 8));
      text->setColor(QColor(170, 90, 0));
      text->setClipToAxisRect(true);
    }
  }

  // Registers names for points; layout_labels() gives them their places later, since these depend
  // on pixels and on the view. Surplus entries of the longer inputs are ignored, and an empty name
  // takes no item.
  void point_labels(std::span<const double> x, std::span<const double> y,
                    const std::vector<std::string>& labels) override {
    const size_t n = std::min({x.size(), y.size(), labels.size()});
    for (size_t i = 0; i < n; ++i) {
      if (labels[i].empty()) continue;
      auto* item = new QCPItemText(plot_);
      item->setText(QString::fromStdString(labels[i]));
      item->setFont(QFont("DejaVu Sans", 9));
      item->setColor(style_color(Style::Blue));
      item->setPositionAlignment(Qt::AlignCenter);
      item->setClipToAxisRect(true);
      auto* leader = new QCPItemLine(plot_);
      leader->setPen(QPen(QColor(0, 0, 150, 110)));
      leader->setClipToAxisRect(true);
      // Hidden until a layout puts the name too far from its point to be understood without a
      // line.
      leader->setVisible(false);
      labels_.push_back({x[i], y[i], item, leader});
    }
    // Connected once only, however many times names are added; a second connection would lay out
    // everything twice at each replot.
    if (!laid_out_) {
      laid_out_ = true;
      // Laid out again at every drawing: zoomed in, names left out for
      // crowding come back.
      QObject::connect(plot_, &QCustomPlot::beforeReplot, [this] { layout_labels(); });
    }
  }

  // Draws into the panel under the plot and creates that panel at the first call. These series are
  // kept in their own map, so their values do not affect the range of the main intensity axis. As
  // in draw(), the samples are referred to and not copied.
  DrawingHandle draw_lower(std::span<const double> x, std::span<const double> y, Style style) override {
    if (!lower_) {
      // A panel a third as high as the plot, on the same x axis.
      lower_ = new QCPAxisRect(plot_);
      // rowCount() is the index of a new last row here; once the element is added, the same row is
      // rowCount() - 1 in the next line.
      plot_->plotLayout()->addElement(plot_->plotLayout()->rowCount(), 0, lower_);
      plot_->plotLayout()->setRowStretchFactor(plot_->plotLayout()->rowCount() - 1, 0.35);
      // The margin group gives both panels the same left and right margins. Otherwise tick labels
      // of different widths would shift one x axis against the other.
      auto* group = new QCPMarginGroup(plot_);
      plot_->axisRect()->setMarginGroup(QCP::msLeft | QCP::msRight, group);
      lower_->setMarginGroup(QCP::msLeft | QCP::msRight, group);
      lower_->setRangeZoom(Qt::Horizontal);
      lower_->axis(QCPAxis::atLeft)->ticker()->setTickCount(3);
      lower_->setRangeDrag(Qt::Horizontal);
      QObject::connect(plot_->xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), lower_->axis(QCPAxis::atBottom),
                       qOverload<const QCPRange&>(&QCPAxis::setRange));
      // The x label moves to the bottom of the lower panel, since the two panels share one x axis.
      lower_->axis(QCPAxis::atBottom)->setLabel(plot_->xAxis->label());
      plot_->xAxis->setLabel(QString());
    }
    auto* s = new Series(lower_->axis(QCPAxis::atBottom), lower_->axis(QCPAxis::atLeft), style);
    s->set_data(x, y);
    const DrawingHandle h = next_handle_++;
    lower_drawings_[h] = s;
    return h;
  }
  void lower_ylabel(const std::string& text) override {
    if (lower_) lower_->axis(QCPAxis::atLeft)->setLabel(QString::fromStdString(text));
  }
  void xlabel(const std::string& text) override {
    // With a lower panel the label goes under it.
    (lower_ ? lower_->axis(QCPAxis::atBottom) : plot_->xAxis)->setLabel(QString::fromStdString(text));
  }
  void ylabel(const std::string& text) override { plot_->yAxis->setLabel(QString::fromStdString(text)); }
  void on_press(MouseHandler h) override { press_ = std::move(h); }
  void on_release(MouseHandler h) override { release_ = std::move(h); }

  Range xrange() const override { return {plot_->xAxis->range().lower, plot_->xAxis->range().upper}; }
  Range yrange() const override { return {plot_->yAxis->range().lower, plot_->yAxis->range().upper}; }
  // A range set through here is kept by fit_ranges(), so it may be given before show() and still
  // holds in the first view.
  void set_xrange(Range r) override { set_range(plot_->xAxis, r, x_set_); }
  void set_yrange(Range r) override { set_range(plot_->yAxis, r, y_set_); }

  // Takes a drawing off the plot. A handle that is not in drawings_, such as one already removed,
  // is ignored. Markers are hidden and put aside for draw(), while other series are deleted by the
  // plot.
  void remove(DrawingHandle h) override {
    const auto it = drawings_.find(h);
    if (it == drawings_.end()) return;
    Series* s = it->second;
    // Erased for markers as well: fit_ranges(), logarithmic() and layout_labels() go through
    // drawings_ and must not count a hidden marker.
    drawings_.erase(it);
    if (s->style() == Style::RedDashed) {
      s->setVisible(false);
      spare_markers_.push_back(s);
      return;
    }
    // Must come before removePlottable(), which deletes the series; legend() would otherwise
    // follow a dangling pointer.
    labelled_.erase(std::remove(labelled_.begin(), labelled_.end(), s), labelled_.end());
    plot_->removePlottable(s);
  }

  void redraw() override {
    if (!shown_) return;
    // Marker changes touch only their own layer; the spectrum is not redrawn.
    plot_->layer("markers")->replot();
  }

  void replot() override {
    if (shown_) plot_->replot();
  }

  // Blocks until the dialog is closed. shown_ is true only while its event loop runs, so drawing
  // calls made before or after it cost no repaint.
  void show() override {
    if (interrupted_ && interrupted_()) return;  // the command is being abandoned
    fit_ranges();  // the window's first paint draws it
    shown_ = true;
    QTimer watch;
    if (interrupted_) {
      // Ctrl-C at the console closes the window.
      QObject::connect(&watch, &QTimer::timeout, [this] {
        if (interrupted_()) dialog_.reject();
      });
      watch.start(100);
    }
    dialog_.exec();
    shown_ = false;
  }

  void when_interrupted(std::function<bool()> f) { interrupted_ = std::move(f); }

 private:
  // Turns a Qt mouse event into the caller's MouseEvent, with buttons numbered 1 left, 2 middle, 3
  // right; other buttons are dropped. Outside the plotting area the handler is still called, but x
  // and y keep the values MouseEvent starts with.
  void forward(const MouseHandler& handler, QMouseEvent* e) {
    // In zoom and pan mode the mouse belongs to the tool.
    if (zoom_->isChecked() || pan_->isChecked()) {
      // Only presses count, so a click adds one and not two. They are counted only where a press
      // handler would have received them.
      if (handler && e->type() == QEvent::MouseButtonPress) ++tool_clicks_;
      return;
    }
    if (!handler) return;
    MouseEvent ev;
    switch (e->button()) {
      case Qt::LeftButton: ev.button = 1; break;
      case Qt::MiddleButton: ev.button = 2; break;
      case Qt::RightButton: ev.button = 3; break;
      default: return;
    }
    const QPointF p = e->position();
    if (plot_->axisRect()->rect().contains(p.toPoint())) {
      ev.x = plot_->xAxis->pixelToCoord(p.x());
      ev.y = plot_->yAxis->pixelToCoord(p.y());
    }
    handler(ev);
  }

  // Reset view, Zoom, Pan, Log intensity, Save figure.
  void add_tools(QToolBar* tools) {
    tools->addAction("Reset view", [this] {
      fit_ranges();
      plot_->replot();
    });
    zoom_ = tools->addAction("Zoom");
    pan_ = tools->addAction("Pan");
    zoom_->setCheckable(true);
    pan_->setCheckable(true);
    QObject::connect(zoom_, &QAction::toggled, [this](bool on) {
      // Switching one tool on unchecks the other, whose own handler then undoes its mouse mode and
      // refreshes the hint. Switching off touches nothing else, so the two handlers cannot call
      // each other in a loop.
      if (on) pan_->setChecked(false);
      plot_->setSelectionRectMode(on ? QCP::srmZoom : QCP::srmNone);
      show_hint();
    });
    QObject::connect(pan_, &QAction::toggled, [this](bool on) {
      if (on) zoom_->setChecked(false);
      plot_->setInteraction(QCP::iRangeDrag, on);
      show_hint();
    });
    auto* log = tools->addAction("Log intensity");
    log->setCheckable(true);
    log->setShortcut(QKeySequence(Qt::Key_L));
    log->setToolTip("Intensity axis logarithmic (L)");
    QObject::connect(log, &QAction::toggled, [this](bool on) { logarithmic(on); });
    tools->addAction("Save figure", [this] { save_figure(); });
  }

  // Puts every name beside its point where it overlaps no other name and no
  // point: right or left of it, above or below, else higher up with a
  // leader line; a name that fits nowhere in view is left out, and the
  // window says how many are.
  void layout_labels() {
    if (labels_.empty()) return;
    const QRectF area = plot_->axisRect()->rect();
    std::vector<QRectF> taken;
    std::vector<QPointF> at(labels_.size());
    for (size_t i = 0; i < labels_.size(); ++i) {
      at[i] = QPointF(plot_->xAxis->coordToPixel(labels_[i].x), plot_->yAxis->coordToPixel(labels_[i].y));
      // Each point reserves a box of 8 by 8 pixels around it. All points are entered before any
      // name is placed, so a name cannot cover a point whose turn comes later.
      if (std::isfinite(at[i].x()) && std::isfinite(at[i].y())) taken.push_back(QRectF(at[i] - QPointF(4, 4), QSizeF(8, 8)));
    }
    // Nor does a name lie on a curve, a tick or a marker of the plot.
    std::vector<std::pair<double, double>> drawn(static_cast<size_t>(std::max(0.0, area.width()) + 1),
                                                 {INFINITY, -INFINITY});
    // Fills one entry per pixel column with the highest and lowest row the curves touch there. An
    // untouched column stays at (INFINITY, -INFINITY) and fails the overlap test below.
    for (const auto& [h, series] : drawings_) series->cover(drawn, area.left());
    const auto on_drawing = [&](const QRectF& r) {
      const long c0 = std::max(0L, static_cast<long>(r.left() - area.left()));
      const long c1 = std::min(static_cast<long>(drawn.size()) - 1, static_cast<long>(r.right() - area.left()));
      for (long c = c0; c <= c1; ++c) {
        const auto& col = drawn[static_cast<size_t>(c)];
        // Rows grow downwards, so `first` is the upper end. A curve over rows 120 to 140 leaves a
        // name at rows 100 to 116 free, as 120 <= 116 fails.
        if (col.first <= r.bottom() && col.second >= r.top()) return true;
      }
      return false;
    };
    // A leader line may cross no name.
    const auto crosses = [&](QPointF a, QPointF b) {
      // Tests points at most 2 pixels apart, leaving out both ends: a line of 9 pixels gives 5
      // steps of 1.8 pixels and 4 tested points.
      const double steps = std::ceil(QLineF(a, b).length() / 2);
      for (double k = 1; k < steps; ++k) {
        const QPointF q = a + (b - a) * (k / steps);
        if (std::any_of(taken.begin(), taken.end(), [&](const QRectF& t) { return t.contains(q); })) return true;
      }
      return false;
    };
    int left_out = 0;
    for (size_t i = 0; i < labels_.size(); ++i) {
      PlacedLabel& l = labels_[i];
      l.text->setVisible(false);
      l.leader->setVisible(false);
      const QPointF p = at[i];
      if (!area.contains(p)) continue;  // out of view: not crowded out
      const QFontMetricsF fm(l.text->font());
      const QSizeF size(fm.horizontalAdvance(l.text->text()) + 4, fm.height() + 2);
      std::optional<QRectF> place;
      int lift_used = 0;
      // Tries up to 24 places: six distances, and at each one above right, above left, below right
      // and below left. The nearest distance that fits wins.
      for (int lift = 0; lift < 6 && !place; ++lift) {
        for (const bool above : {true, false}) {
          for (const bool right : {true, false}) {
            // With a box 16 pixels high the gap is 5 pixels at lift 0, 22 at lift 1 and 39 at lift
            // 2, so each lift clears the box of the one before by a pixel.
            const double gap = 5 + lift * (size.height() + 1);
            const double left = right ? p.x() + 4 : p.x() - 4 - size.width();
            const double top = above ? p.y() - gap - size.height() : p.y() + gap;
            const QRectF r(QPointF(left, top), size);
            if (!area.contains(r) || on_drawing(r) ||
                std::any_of(taken.begin(), taken.end(), [&](const QRectF& t) { return t.intersects(r); }))
              continue;
            // The tested line starts 5 pixels from the point, just outside the point's own
            // reserved box, which would otherwise count as crossed every time.
            if (lift > 1 && crosses(p + QPointF(0, above ? -5 : 5), leader_end(p, r))) continue;
            place = r, lift_used = lift;
            break;
          }
          if (place) break;
        }
      }
      if (!place) {
        ++left_out;
        continue;
      }
      taken.push_back(*place);
      // The place is stored in plot coordinates, the kind the text item uses by default, by
      // converting the centre of the box back from pixels.
      l.text->position->setCoords(plot_->xAxis->pixelToCoord(place->center().x()),
                                  plot_->yAxis->pixelToCoord(place->center().y()));
      l.text->setVisible(true);
      if (lift_used > 1) {
        const QPointF end = leader_end(p, *place);
        l.leader->start->setCoords(l.x, l.y);
        l.leader->end->setCoords(plot_->xAxis->pixelToCoord(end.x()), plot_->yAxis->pixelToCoord(end.y()));
        l.leader->setVisible(true);
      }
    }
    // The hint is rewritten only when the number changes, as this runs at every full replot.
    if (left_out != left_out_) {
      left_out_ = left_out;
      show_hint();
    }
  }

  // Where a leader line from the point p meets the name's box r.
  static QPointF leader_end(QPointF p, const QRectF& r) {
    return QPointF(std::clamp(p.x(), r.left(), r.right()), r.bottom() < p.y() ? r.bottom() : r.top());
  }

  // The intensity axis logarithmic (for lamps whose lines span 1000:1) or linear.
  void logarithmic(bool on) {
    QCPAxis* y = plot_->yAxis;
    if (on) {
      double smallest = INFINITY;
      for (const auto& [h, s] : drawings_) {
        bool f = false;
        const QCPRange r = s->getValueRange(f, QCP::sdPositive, QCPRange());
        if (f) smallest = std::min(smallest, r.lower);
      }
      const QCPRange r = y->range();
      y->setScaleType(QCPAxis::stLogarithmic);
      y->setTicker(QSharedPointer<QCPAxisTickerLog>(new QCPAxisTickerLog));
      // A logarithmic axis needs both ends above zero, and a fitted linear range often starts
      // below it because of its margin. From -5 to 105 with a smallest value of 2, the axis
      // becomes 2 to 105. With a smallest value of 0 it starts at 105 * 1e-4 = 0.0105.
      const double upper = r.upper > 0 ? r.upper : 1;
      const double lower = r.lower > 0 ? r.lower : smallest > 0 && std::isfinite(smallest) ? std::min(smallest, upper / 10)
                                                                                           : upper * 1e-4;
      y->setRange(lower, upper);
    } else {
      y->setScaleType(QCPAxis::stLinear);
      y->setTicker(QSharedPointer<QCPAxisTicker>(new QCPAxisTicker));
      // Clearing the flag lets fit_ranges() replace the range chosen for the logarithmic scale
      // with one that has the usual margin.
      y_set_ = false;
      fit_ranges();
    }
    plot_->replot();
  }

  // `flag` is the caller's x_set_ or y_set_. It is raised even when the range is already right,
  // because fit_ranges() would otherwise still change it; only the repaint is saved.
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
    // Widens a range by a fraction of its span. A range without span, which an axis cannot show,
    // gets 5% of its value instead: 5 to 5 becomes 4.75 to 5.25, and 0 to 0 becomes -0.5 to 0.5.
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
    // Comes after the main axes, since both the least height of the residuals and the x range are
    // taken from them.
    if (lower_) {
      double lo = INFINITY, hi = -INFINITY;
      for (const auto& [h, s] : lower_drawings_) {
        bool f = false;
        const QCPRange vr = s->getValueRange(f, QCP::sdBoth, QCPRange());
        if (f) lo = std::min(lo, vr.lower), hi = std::max(hi, vr.upper);
      }
      if (lo <= hi) {
        // Symmetric about zero, and not narrower than a millionth of the
        // plot's values (an exact fit leaves residuals of rounding only).
        const QCPRange main = plot_->yAxis->range();
        // Residuals from -2 to 1 give m = 2 and a range of -2.3 to 2.3. With the plot at 0 to
        // 1000, m is at least 0.001.
        const double m = std::max({std::fabs(lo), std::fabs(hi),
                                   1e-6 * std::max(std::fabs(main.lower), std::fabs(main.upper))});
        lower_->axis(QCPAxis::atLeft)->setRange(-1.15 * m, 1.15 * m);
      }
      // The signal connection passes on changes only. A range the x axis already had when the
      // panel was created has to be copied.
      lower_->axis(QCPAxis::atBottom)->setRange(plot_->xAxis->range());
    }
  }

  // "<title> - prismaLux - <file>"
  void set_window_title() {
    QString t = title_text_.isEmpty() ? "prismaLux" : title_text_ + " - prismaLux";
    if (!file_.isEmpty()) t += " - " + file_;
    dialog_.setWindowTitle(t);
  }

  // Composes the status line afresh from the current state. A tool's text takes the place of the
  // caller's hint, which stays in hint_text_ and returns when the tool is switched off.
  void show_hint() {
    QString text = hint_text_;
    if (zoom_->isChecked())
      text = "Zoom is on: drag a rectangle to zoom; clicks zoom and set no border (click Zoom again to mark borders)";
    else if (pan_->isChecked())
      text = "Pan is on: drag to move the view; clicks pan and set no border (click Pan again to mark borders)";
    // Names the window had no room for, said in the status line.
    if (left_out_ > 0)
      text += QString(text.isEmpty() ? "" : "    ") + QString("(%1 %2 not shown for crowding: zoom in to see %3)")
                                                            .arg(left_out_)
                                                            .arg(left_out_ == 1 ? "name" : "names")
                                                            .arg(left_out_ == 1 ? "it" : "them");
    hint_->setText(text);
  }

  // The ending of the chosen name decides the format, in either case of letters. Anything but .svg
  // and .pdf is written as PNG, so "figure" becomes "figure.png"; a cancelled dialog gives an
  // empty name and saves nothing.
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

  struct PlacedLabel {
    double x, y;  // the point named
    QCPItemText* text;
    QCPItemLine* leader;
  };

  QDialog dialog_;
  QCustomPlot* plot_ = nullptr;
  std::vector<PlacedLabel> labels_;
  bool laid_out_ = false;
  int left_out_ = 0;  // names without room in the view
  QLabel* coords_ = nullptr;
  QLabel* hint_ = nullptr;
  QString hint_text_;
  QCPAxisRect* lower_ = nullptr;
  std::map<DrawingHandle, Series*> lower_drawings_;
  int tool_clicks_ = 0;
  QString title_text_, file_;
  QAction* zoom_ = nullptr;
  QAction* pan_ = nullptr;
  QCPTextElement* title_ = nullptr;
  QCPTextElement* caption_ = nullptr;
  std::map<DrawingHandle, Series*> drawings_;
  std::vector<Series*> labelled_;
  std::vector<Series*> spare_markers_;  // removed markers, hidden
  DrawingHandle next_handle_ = 1;
  MouseHandler press_, release_;
  std::function<bool()> interrupted_;
  bool x_set_ = false, y_set_ = false, shown_ = false;
};

// Message handler used while the application is being created: it drops what Qt says about
// platforms that fail to start. Fatal messages are still printed and end the program.
void quiet(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtFatalMsg) {
    fprintf(stderr, "%s\n", msg.toLocal8Bit().constData());
    std::abort();
  }
}

// Creates the application once. False when no display can be reached.
bool ensure_application() {
  // The outcome is remembered, failure included, so later windows neither create a second
  // QApplication nor try the display again.
  static int state = 0;  // 0 not tried, 1 ready, -1 no display
  if (state != 0) return state > 0;
  const char* requested = std::getenv("QT_QPA_PLATFORM");
  // A platform requested in the environment is left alone, and an empty value counts as none.
  // Without a request and without either display variable, Qt is not started at all.
  if (!requested || !*requested) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
      state = -1;
      return false;
    }
    // Try the display; fall back to a platform that always starts, and tell
    // the user instead of aborting. Without a Wayland display X is asked
    // directly (Qt's Wayland attempt would look for a default socket).
    setenv("QT_QPA_PLATFORM", std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  // QApplication keeps referring to argc and argv for its whole life, hence the static storage.
  static int argc = 1;
  static char name[] = "prismalux";
  static char* argv[] = {name, nullptr};
  const QtMessageHandler previous = qInstallMessageHandler(quiet);
  static QApplication* app = new QApplication(argc, argv);
  qInstallMessageHandler(previous);
  // Ending up on "offscreen" means no display only if the user did not ask for it; an explicit
  // request for that platform counts as ready.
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
  auto window = std::make_unique<QtPlotWindow>();
  window->when_interrupted(interrupted);
  return window;
}

}  // namespace prismalux

// Entry point for loading the library at run time.
extern "C" __attribute__((visibility("default"))) prismalux::PlotBackend* prismalux_make_plot_backend(
    std::ostream* out) {
  // The caller takes ownership of the backend. `out` must not be null and must outlive the
  // backend, which keeps a reference to the stream.
  return new prismalux::QtPlotBackend(*out);
}
