// A plot window with a 10^7-sample, three-channel spectrum (offscreen):
// seconds to the first frame, and per click the time to rebuild and redraw
// the border markers. Prints "first_frame S" and "marker_redraw S".
#include <qcustomplot.h>

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "dialogue/plot.h"
#include "plot/qt_plot_window.h"

int main() {
  using clock = std::chrono::steady_clock;
  const Eigen::Index n = 10'000'000;
  prismalux::SpectrumTable t = prismalux::new_table(n, 4);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    t(i, 0) = x;
    t(i, 1) = 1000 + 500 * std::sin(x * 1e-5) + (i % 97);
    t(i, 2) = 800 + 400 * std::sin(x * 2e-5) + (i % 89);
    t(i, 3) = 600 + 300 * std::sin(x * 3e-5) + (i % 83);
  }
  std::ostringstream out;
  std::istringstream in;
  prismalux::Console io(in, out);
  prismalux::QtPlotBackend backend(out);
  backend.open();  // the application, created before the clock starts
  prismalux::Session s{{}, io, backend, prismalux::wall_clock};

  double first_frame = 0, redraw = 0;
  const int clicks = std::getenv("CLICKS") ? std::atoi(std::getenv("CLICKS")) : 40;
  auto t0 = clock::now();
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    auto* plot = dialog->findChild<QCustomPlot*>();
    (void)QTest::qWaitForWindowExposed(dialog);
    QApplication::processEvents();
    first_frame = std::chrono::duration<double>(clock::now() - t0).count();
    const int y = plot->axisRect()->center().y();
    for (int k = 0; k < clicks; ++k) {
      const int x = plot->axisRect()->left() + 20 + (k * 37) % (plot->axisRect()->width() - 40);
      const auto c0 = clock::now();
      QTest::mousePress(plot, k % 2 ? Qt::RightButton : Qt::LeftButton, {}, QPoint(x, y));
      QTest::mouseRelease(plot, k % 2 ? Qt::RightButton : Qt::LeftButton, {}, QPoint(x, y));
      plot->repaint();  // the frame on screen, as the event loop would paint it
      redraw += std::chrono::duration<double>(clock::now() - c0).count() / clicks;
    }
    dialog->reject();
  });
  prismalux::plot(s, t, std::nullopt, "benchmark", true);
  std::printf("first_frame %.4f\nmarker_redraw %.6f\n", first_frame, redraw);
  return 0;
}
