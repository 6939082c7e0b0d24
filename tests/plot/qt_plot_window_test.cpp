// The real plot window on Qt's offscreen platform, driven with QTest.
#include "plot/qt_plot_window.h"

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QApplication>
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QWheelEvent>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>

#include "dialogue/fit_window.h"
#include "dialogue/plot.h"
#include "support/scripted.h"

namespace prismalux {
namespace {

// Runs real modal windows without a user: a test queues its script with when_shown, then makes the
// call that opens the window and blocks. The script runs inside that call and closes the window,
// after which the test checks what came back. The members are built in the order they are
// declared, and later ones are made from earlier ones (the session from io and backend, those from
// the streams), so the order must stay.
class QtWindow : public ::testing::Test {
 protected:
  // Must come before any timer or widget: when_shown relies on the event loop that comes with the
  // application.
  void SetUp() override {
    backend.open();  // creates the application
  }

  // Runs `script` against the window once it is on screen.
  static void when_shown(std::function<void(QDialog*, QCustomPlot*)> script) {
    // A zero timer fires only once an event loop runs, here the one of the modal window, so
    // when_shown has to be called before the blocking call. The script is copied into the timer
    // because when_shown returns long before it runs; locals it captures by reference stay alive,
    // since the test is still inside the blocking call.
    QTimer::singleShot(0, [script] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      auto* plot = dialog->findChild<QCustomPlot*>();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
      // Lays the plot out at its final size, which the conversions from data to pixels in the
      // scripts depend on.
      plot->replot();
      script(dialog, plot);
      // Ends the modal loop so that the blocking call returns. A failed ASSERT inside the script
      // leaves only the script, so this line is still reached.
      dialog->reject();
    });
  }

  // Widget pixel of a data point. The cast drops the fraction, so the result can lie almost a
  // pixel off the exact place; checks that use it allow for that.
  static QPoint at(QCustomPlot* plot, double x, double y) {
    return QPoint(static_cast<int>(plot->xAxis->coordToPixel(x)), static_cast<int>(plot->yAxis->coordToPixel(y)));
  }

  // 200 rows with x running from 0 to 199, the limits the range checks below expect.
  static SpectrumTable spectrum() {
    SpectrumTable t(200, 3);
    for (int i = 0; i < 200; ++i) {
      t(i, 0) = i;
      t(i, 1) = 100;  // channel 1: flat at 100 (red)
      t(i, 2) = 50;   // channel 2: flat at 50 (green)
    }
    return t;
  }

  std::ostringstream out;
  QtPlotBackend backend{out};
  std::istringstream in;
  Console io{in, out};
  Session s{{}, io, backend, wall_clock};
};

TEST_F(QtWindow, ClicksSetBordersAtTheirDataCoordinates) {
  const SpectrumTable t = spectrum();
  QImage image;
  double px_per_unit = 0;
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    EXPECT_EQ(dialog->windowTitle(), "Crop spectrum - prismaLux");
    // Screen pixels for one unit of x, taken while the plot exists and turned into the tolerance
    // after the window has closed.
    px_per_unit = plot->xAxis->coordToPixel(1) - plot->xAxis->coordToPixel(0);
    const auto y = 75.0;
    // Press and release at one spot make a click, not a drag. The left button sets the lower
    // border, the right one the upper.
    QTest::mousePress(plot, Qt::LeftButton, {}, at(plot, 40, y));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, at(plot, 40, y));
    QTest::mousePress(plot, Qt::RightButton, {}, at(plot, 150, y));
    QTest::mouseRelease(plot, Qt::RightButton, {}, at(plot, 150, y));
    // Outside the plotting area (on the axis labels): no border.
    QTest::mousePress(plot, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, QPoint(2, 2));
    QApplication::processEvents();
    image = plot->toPixmap().toImage();
    // The view did not move.
    EXPECT_NEAR(plot->xAxis->range().lower, 0, 1e-9);
    EXPECT_NEAR(plot->xAxis->range().upper, 199, 1e-9);
  });
  // Blocks until the script has run, so image and px_per_unit are filled in afterwards. The
  // borders come back although the dialog was closed with reject().
  const auto [xmin, xmax] = plot(s, t, std::nullopt, "Crop spectrum", true);
  // One and a half pixels in data units, since a click can only land on a whole pixel: at 3 pixels
  // a unit this is 0.5.
  const double tolerance = 1.5 / px_per_unit;
  EXPECT_NEAR(xmin, 40, tolerance);
  EXPECT_NEAR(xmax, 150, tolerance);
  ASSERT_FALSE(image.isNull());
}

TEST_F(QtWindow, CurvesAndDashedMarkersAreDrawnWhereTheyBelong) {
  const SpectrumTable t = spectrum();
  QImage image;
  QPoint red_at, green_at;
  int marker_x = 0, top = 0, bottom = 0;
  when_shown([&](QDialog*, QCustomPlot* plot) {
    QTest::mousePress(plot, Qt::LeftButton, {}, at(plot, 60, 75));
    QTest::mouseRelease(plot, Qt::LeftButton, {}, at(plot, 60, 75));
    QApplication::processEvents();
    image = plot->toPixmap().toImage();
    // Pixel positions are worked out here, while the axes exist; the picture is searched for them
    // after the window has closed.
    red_at = at(plot, 100, 100);
    green_at = at(plot, 100, 50);
    marker_x = static_cast<int>(std::lround(plot->xAxis->coordToPixel(60)));
    top = plot->axisRect()->top();
    bottom = plot->axisRect()->bottom();
  });
  plot(s, t, std::nullopt, "", true);
  ASSERT_FALSE(image.isNull());

  // Searches two pixels up and down, which covers the rounding of the position and the smoothed
  // edge of a thin curve.
  const auto near_colour = [&](QPoint p, auto test) {
    for (int dy = -2; dy <= 2; ++dy)
      if (test(image.pixelColor(p.x(), p.y() + dy))) return true;
    return false;
  };
  const auto reddish = [](QColor c) { return c.red() > 150 && c.green() < 100 && c.blue() < 100; };
  const auto greenish = [](QColor c) { return c.green() > 120 && c.red() < 100 && c.blue() < 100; };
  EXPECT_TRUE(near_colour(red_at, reddish));
  EXPECT_TRUE(near_colour(green_at, greenish));
  // Well below the upper curve there must be no red, or the first check would also pass on a
  // picture that is red all over.
  EXPECT_FALSE(near_colour(red_at + QPoint(0, 40), reddish));

  // The marker: a red vertical line with gaps, over the whole height.
  int red = 0, gaps = 0;
  bool was_red = false;
  // Stays five pixels inside the axis rectangle, away from its frame lines.
  for (int y = top + 5; y < bottom - 5; ++y) {
    bool r = false;
    // The neighbouring columns count too, as the line may be drawn a pixel beside the rounded
    // position.
    for (int dx = -1; dx <= 1; ++dx) r = r || reddish(image.pixelColor(marker_x + dx, y));
    if (r) ++red;
    // Each change from red to not red ends a dash; an unbroken line would give almost none.
    if (was_red && !r) ++gaps;
    was_red = r;
  }
  EXPECT_GT(red, (bottom - top) / 3);
  EXPECT_GT(gaps, 5);
}

TEST_F(QtWindow, DenseSpectrumShowsEverySpike) {
  // 300000 samples on a flat line with one-sample spikes: each must reach
  // its height on screen although hundreds of samples share a pixel column.
  SpectrumTable t(300000, 2);
  for (Eigen::Index i = 0; i < t.rows(); ++i) {
    t(i, 0) = static_cast<double>(i);
    // True at 25000, 75000 and so on up to 275000: six spikes, each a single sample wide.
    t(i, 1) = i % 50000 == 25000 ? 1000.0 : 0.0;
  }
  QImage image;
  std::vector<QPoint> spikes;
  int flat = 0;
  when_shown([&](QDialog*, QCustomPlot* plot) {
    image = plot->toPixmap().toImage();
    // Probes at 950, just under the peak of 1000, so the spike's line has to pass through the
    // point and not merely end near it.
    for (int k = 0; k < 6; ++k) spikes.push_back(at(plot, 25000 + 50000 * k, 950));
    flat = at(plot, 0, 0).y();
  });
  plot(s, t, std::nullopt, "", false);
  ASSERT_FALSE(image.isNull());
  const auto dark = [&](QPoint p) {
    for (int dx = -1; dx <= 1; ++dx) {
      const QColor c = image.pixelColor(p.x() + dx, p.y());
      if (c.red() < 90 && c.green() < 90 && c.blue() < 90) return true;
    }
    return false;
  };
  for (const QPoint& p : spikes) {
    EXPECT_TRUE(dark(p)) << p.x();
    // Twenty pixels to the side the same height must be empty while the flat line is still there,
    // so the spike is a narrow line and not a filled block.
    EXPECT_FALSE(dark({p.x() + 20, p.y()})) << p.x();
    EXPECT_TRUE(dark({p.x() + 20, flat})) << p.x();
  }
}

TEST_F(QtWindow, QClosesTheWindowAndNoHandlersWithoutSelection) {
  const SpectrumTable t = spectrum();
  bool closed_by_key = false;
  // Uses its own timer, because whether the window closed by the key alone has to be read before
  // anything else closes it.
  QTimer::singleShot(0, [&] {
    auto* dialog = QApplication::activeModalWidget();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QTest::keyClick(dialog, Qt::Key_Q);
    closed_by_key = !dialog->isVisible();
    // Closes the window if the key did not, so that the test fails on closed_by_key instead of
    // blocking for good.
    if (!closed_by_key) qobject_cast<QDialog*>(dialog)->reject();
  });
  const auto r = plot(s, t, std::nullopt, "Input data", false);
  EXPECT_TRUE(closed_by_key);
  // With selection off, the lower border comes back unset.
  EXPECT_EQ(r.first, UNSET_BORDER);
}

TEST_F(QtWindow, PlotCommandNamesTheFileAndRangesOnDrawableValues) {
  // One finite 1e308 among ordinary values: the view still covers them.
  SpectrumTable t = spectrum();
  // One huge sample in channel 1; if it set the range, the ordinary values would be squeezed into
  // a flat line.
  t(100, 1) = 1e308;
  s.ws.dat0 = t;
  s.ws.name = "night/run7.csv";
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    EXPECT_EQ(dialog->windowTitle().toStdString(), "prismaLux - run7.csv");
    // The ordinary values run from 50 to 100, and the view adds 5 % of that span, 2.5, at either
    // end: 47.5 to 102.5.
    EXPECT_NEAR(plot->yAxis->range().lower, 47.5, 1e-6);
    EXPECT_NEAR(plot->yAxis->range().upper, 102.5, 1e-6);
    EXPECT_NEAR(plot->xAxis->range().upper, 199, 1e-9);
    bool hint = false;
    for (auto* l : dialog->findChildren<QLabel*>()) hint = hint || l->text() == "q: close";
    EXPECT_TRUE(hint);
    EXPECT_EQ(plot->xAxis->label(), "");  // uncalibrated: no unit on x
  });
  plot_spektrum(s);
}

TEST_F(QtWindow, SelectionWindowSaysWhatToDoAndZoomsTheWavelengthAxis) {
  const SpectrumTable t = spectrum();
  s.ws.name = "data/vega.csv";
  Selection sel;
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    EXPECT_EQ(dialog->windowTitle(), "Crop spectrum - prismaLux - vega.csv");
    EXPECT_EQ(plot->xAxis->label(), "Position (px)");
    EXPECT_EQ(plot->yAxis->label(), "Intensity");
    QLabel* hint = nullptr;
    for (auto* l : dialog->findChildren<QLabel*>())
      if (l->text().contains("Left click")) hint = l;
    ASSERT_NE(hint, nullptr);
    // The wheel zooms x only; with Ctrl, y only.
    const QCPRange x0 = plot->xAxis->range(), y0 = plot->yAxis->range();
    const QPointF centre = plot->axisRect()->center();
    // An angle of 120 is one notch of an ordinary mouse wheel, turned away from the user.
    // sendEvent delivers it at once, so the ranges can be compared on the next line.
    QWheelEvent wheel(centre, plot->mapToGlobal(centre), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &wheel);
    EXPECT_LT(plot->xAxis->range().size(), x0.size());
    EXPECT_DOUBLE_EQ(plot->yAxis->range().size(), y0.size());
    // A new baseline for x, which the first notch has changed; y0 still holds, as that notch left
    // y alone.
    const QCPRange x1 = plot->xAxis->range();
    QWheelEvent ctrl(centre, plot->mapToGlobal(centre), {}, {0, 120}, Qt::NoButton, Qt::ControlModifier,
                     Qt::NoScrollPhase, false);
    QApplication::sendEvent(plot, &ctrl);
    EXPECT_DOUBLE_EQ(plot->xAxis->range().size(), x1.size());
    EXPECT_LT(plot->yAxis->range().size(), y0.size());
    // With Zoom on, the hint says so and clicks set no border.
    QAction* zoom = nullptr;
    for (auto* a : dialog->findChildren<QAction*>())
      if (a->text() == "Zoom") zoom = a;
    ASSERT_NE(zoom, nullptr);
    // Switching the action by code takes the same path as a user's click on it, so the hint has to
    // change at once.
    zoom->setChecked(true);
    EXPECT_TRUE(hint->text().startsWith("Zoom is on"));
    QTest::mouseClick(plot, Qt::LeftButton, {}, centre.toPoint());
    zoom->setChecked(false);
    EXPECT_TRUE(hint->text().contains("Left click"));
  });
  sel = select_region(s, t, std::nullopt, "Crop spectrum");
  // Only the click made while Zoom was on is counted. It set no border, so the selection cannot be
  // used, and its problem text points to the tools as the reason.
  EXPECT_EQ(sel.tool_clicks, 1);
  EXPECT_FALSE(sel.usable());
  EXPECT_NE(sel.problem().find("Zoom or Pan"), std::string::npos);
}

TEST_F(QtWindow, FitWindowShowsCentreCaptionAndResiduals) {
  std::vector<double> x, y;
  for (int i = 0; i < 40; ++i) {
    x.push_back(100 + i);
    // A dip 500 deep in a level of 1000, centred at x = 120.4 with sigma 2.5. The alternating 3 up
    // and 3 down leaves residuals for the lower panel to show.
    y.push_back(1000 - 500 * std::exp(-0.5 * std::pow((i - 20.4) / 2.5, 2)) + (i % 2 ? 3 : -3));
  }
  QImage image;
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    EXPECT_EQ(dialog->windowTitle(), "Fit of the known line, channel 1 - prismaLux");
    ASSERT_EQ(plot->axisRectCount(), 2);  // the plot and the residual panel under it
    QCPAxisRect* lower = plot->axisRect(1);
    EXPECT_EQ(lower->axis(QCPAxis::atLeft)->label(), "Data - fit");
    EXPECT_EQ(lower->axis(QCPAxis::atBottom)->label(), "Position (px)");
    EXPECT_EQ(plot->yAxis->label(), "Intensity");
    // The residual panel follows the plot's x range.
    plot->xAxis->setRange(110, 130);
    EXPECT_DOUBLE_EQ(lower->axis(QCPAxis::atBottom)->range().lower, 110);
    // Back to a range that holds all points, 100 to 139, before the picture is taken.
    plot->xAxis->setRange(99, 139);
    // The caption: a text row above the plot.
    QString caption;
    for (int i = 0; i < plot->plotLayout()->elementCount(); ++i)
      if (auto* text = qobject_cast<QCPTextElement*>(plot->plotLayout()->elementAt(i))) caption += text->text();
    EXPECT_TRUE(caption.contains("centre")) << caption.toStdString();
    EXPECT_TRUE(caption.contains("FWHM"));
    plot->replot();
    image = plot->toPixmap().toImage();
  });
  const auto c = fit_gauss(backend, x, y, -1, true, "Fit of the known line, channel 1");
  ASSERT_TRUE(c);
  // The dashed green centre line is drawn at the fitted centre.
  ASSERT_FALSE(image.isNull());
  int green = 0;
  for (int row = 0; row < image.height(); ++row)
    for (int col = 0; col < image.width(); ++col) {
      const QColor p = image.pixelColor(col, row);
      // The condition adds 1 for each clearly green pixel and 0 otherwise.
      green += p.green() > 140 && p.red() < 90 && p.blue() < 90;
    }
  EXPECT_GT(green, 50);
}

TEST_F(QtWindow, CalibrationWindowLabelsTheLinesAndShowsItsQuality) {
  const std::vector<double> px = {1064.7, 1117.9, 1233.2}, wl = {4101.74, 4340.47, 4861.33};
  // The residuals sit at the same x as the points; zx and zy are the two ends of the zero line.
  // The RMS in the caption belongs to them: sqrt((0.0004 + 0.0009 + 0.0001) / 3) = 0.0216.
  const std::vector<double> rx = px, ry = {0.02, -0.03, 0.01}, zx = {0, 1800}, zy = {0, 0};
  // Fills the window call by call, without running a calibration, so what is checked is the
  // drawing alone. show() comes last because it blocks until the script closes the window.
  auto win = backend.open();
  win->draw(px, wl, Style::BlueCrosses);
  win->point_labels(px, wl, {"4101.74", "4340.47", "4861.33"});
  win->draw_lower(zx, zy, Style::GreenDashed);
  win->draw_lower(rx, ry, Style::BlueCrosses);
  win->lower_ylabel("Residual (A)");
  win->title("Calibration");
  win->caption("order 2, 3 lines    RMS 0.0216 A = 0.0049 px");
  win->file_name("lamp.csv");
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    EXPECT_EQ(dialog->windowTitle(), "Calibration - prismaLux - lamp.csv");
    QStringList labels;
    for (int i = 0; i < plot->itemCount(); ++i)
      if (auto* text = qobject_cast<QCPItemText*>(plot->item(i)); text && text->visible()) labels << text->text();
    // The three lines lie far enough apart for every name to be shown, in the order given.
    EXPECT_EQ(labels, QStringList({"4101.74", "4340.47", "4861.33"}));
    ASSERT_EQ(plot->axisRectCount(), 2);
    EXPECT_EQ(plot->axisRect(1)->axis(QCPAxis::atLeft)->label(), "Residual (A)");
    // The residual panel is symmetric about zero and holds the residuals.
    const QCPRange r = plot->axisRect(1)->axis(QCPAxis::atLeft)->range();
    EXPECT_DOUBLE_EQ(r.lower, -r.upper);
    // The largest residual in size is -0.03, so a symmetric range has to reach beyond 0.03 on both
    // sides.
    EXPECT_GT(r.upper, 0.03);
    QString caption;
    for (int i = 0; i < plot->plotLayout()->elementCount(); ++i)
      if (auto* text = qobject_cast<QCPTextElement*>(plot->plotLayout()->elementAt(i))) caption += text->text();
    EXPECT_TRUE(caption.contains("RMS 0.0216 A = 0.0049 px")) << caption.toStdString();
  });
  win->show();
}

// Names of a dense arc: none overlaps another or a point; those left out
// are counted in the window and come back when the user zooms in.
TEST_F(QtWindow, NamesNeverOverlapAndComeBackWhenZoomed) {
  std::vector<double> px, wl;
  std::vector<std::string> names;
  for (int k = 0; k < 80; ++k) {
    // The added 0, 2 or 4 makes the spacing uneven: the steps run 9.5, 9.5, 3.5 and repeat, so
    // some neighbours are much closer than others, while the positions still rise.
    px.push_back(1000 + 7.5 * k + (k % 3) * 2.0);
    wl.push_back(5000 + 2 * px.back());
    names.push_back("Ne I " + std::to_string(static_cast<int>(wl.back())));
  }
  auto win = backend.open();
  win->draw(px, wl, Style::BlueCrosses);
  win->point_labels(px, wl, names);
  // Returns the screen rectangles of the visible names and puts the text about left-out names into
  // `note`, which is cleared first so that nothing remains from an earlier call.
  const auto shown = [](QDialog* dialog, QCustomPlot* plot, QString& note) {
    std::vector<QRectF> rects;
    note.clear();
    for (auto* label : dialog->findChildren<QLabel*>())
      if (label->text().contains("not shown")) note = label->text();
    for (int i = 0; i < plot->itemCount(); ++i) {
      auto* text = qobject_cast<QCPItemText*>(plot->item(i));
      // A name left out for crowding is still an item of the plot, only an invisible one, so
      // counting items would not do.
      if (!text || !text->visible()) continue;
      const QFontMetricsF fm(text->font());
      const QSizeF size(fm.horizontalAdvance(text->text()), fm.height());
      // Rebuilds the rectangle from the font's measurements, taking the item's position as the
      // centre of its text.
      rects.push_back(QRectF(text->position->pixelPosition() - QPointF(size.width() / 2, size.height() / 2), size));
    }
    return rects;
  };
  when_shown([&](QDialog* dialog, QCustomPlot* plot) {
    plot->replot();
    QString note;
    const std::vector<QRectF> all = shown(dialog, plot, note);
    // Some names must be shown and some left out; otherwise the overlap checks or the note would
    // have nothing to prove.
    ASSERT_GT(all.size(), 5u);
    ASSERT_LT(all.size(), 80u);
    EXPECT_EQ(note.toStdString(), "(" + std::to_string(80 - all.size()) + " names not shown for crowding: zoom in to see them)");
    for (size_t a = 0; a < all.size(); ++a) {
      for (size_t b = a + 1; b < all.size(); ++b) EXPECT_FALSE(all[a].intersects(all[b])) << a << " " << b;
      // Runs over all 80 points, including those whose own name is hidden: a name may not cover
      // them either.
      for (size_t k = 0; k < px.size(); ++k) {
        const QPointF p(plot->xAxis->coordToPixel(px[k]), plot->yAxis->coordToPixel(wl[k]));
        EXPECT_FALSE(all[a].contains(p)) << a << " over point " << k;
      }
    }
    // Zoomed in on a tenth of the lines: every one in view is named.
    plot->xAxis->setRange(px[40] - 1, px[47] + 1);
    plot->yAxis->setRange(wl[40] - 20, wl[47] + 40);
    plot->replot();
    const std::vector<QRectF> zoomed = shown(dialog, plot, note);
    EXPECT_EQ(zoomed.size(), 8u);
    EXPECT_TRUE(note.isEmpty()) << note.toStdString();
  });
  win->show();
}

}  // namespace
}  // namespace prismalux
