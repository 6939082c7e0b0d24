// A drawn series of a plot window that stays quick with millions of
// samples: at most a few points per pixel column are drawn. Qt only: part
// of the plot-window library.
#pragma once

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "plot/plot_window.h"

namespace prismalux {

inline QColor style_color(Style s) {
  switch (s) {
    case Style::Black: return Qt::black;
    case Style::Red:
    case Style::RedDashed: return QColor(214, 39, 40);
    case Style::Green:
    case Style::GreenDashed: return QColor(44, 160, 44);
    case Style::Blue:
    case Style::BlueDots:
    case Style::BlueCrosses: return QColor(31, 119, 180);
    case Style::Extra: return QColor(148, 103, 189);  // purple
    case Style::GreyCrosses: return QColor(150, 150, 150);
  }
  return Qt::black;
}

inline bool is_line(Style s) {
  return s != Style::BlueDots && s != Style::BlueCrosses && s != Style::GreyCrosses;
}

// One drawn series. It refers to the caller's data (which outlive the
// window) and draws at most a few points per pixel column (the minimum and maximum of the samples that
// fall into it), so spectra of millions of samples redraw quickly.
class Series : public QCPAbstractPlottable {
 public:
  Series(QCPAxis* key, QCPAxis* value, Style style) : QCPAbstractPlottable(key, value), style_(style) {
    QPen pen(style_color(style));
    // Spectra are drawn with a one-pixel cosmetic pen: the fast raster path,
    // where a wider pen has every polyline outlined first.
    pen.setWidthF(style == Style::RedDashed || style == Style::BlueCrosses || style == Style::GreenDashed ? 1.6 : 1.0);
    pen.setCosmetic(true);
    if (style == Style::RedDashed || style == Style::GreenDashed) pen.setStyle(Qt::DashLine);
    setPen(pen);
    setSelectable(QCP::stNone);
    setAntialiased(false);
  }

  // The data, looked at once for their order and ranges.
  void set_data(std::span<const double> x, std::span<const double> y) {
    const size_t n = std::min(x.size(), y.size());
    x_ = x.first(n);
    y_ = y.first(n);
    ascending_ = true;
    xlo_ = ylo_ = INFINITY;
    xhi_ = yhi_ = -INFINITY;
    block_lo_.assign(n / kBlock, INFINITY);
    block_hi_.assign(n / kBlock, -INFINITY);
    for (size_t i = 0; i < n; ++i) {
      const double a = x_[i], b = y_[i];
      if (i > 0 && !(a >= x_[i - 1])) ascending_ = false;  // NaN breaks the order too
      // The view is ranged on the values a plot axis can show (1e308 among
      // ordinary values would leave no range at all).
      if (std::isfinite(a) && std::fabs(a) < QCPRange::maxRange) xlo_ = std::min(xlo_, a), xhi_ = std::max(xhi_, a);
      if (std::isfinite(b) && std::fabs(b) < QCPRange::maxRange) ylo_ = std::min(ylo_, b), yhi_ = std::max(yhi_, b);
      if (i / kBlock < block_lo_.size() && b == b) {
        double& lo = block_lo_[i / kBlock];
        double& hi = block_hi_[i / kBlock];
        lo = b < lo ? b : lo;
        hi = b > hi ? b : hi;
      }
    }
  }

  // What the drawing covers, column by column of window pixels from `left`:
  // the lowest and highest pixel row of each column (markers as their
  // size). Only the samples in view are looked at.
  void cover(std::vector<std::pair<double, double>>& columns, double left) const {
    if (x_.empty() || !visible()) return;
    size_t begin = 0, end = x_.size();
    if (ascending_) {
      const QCPRange r = keyAxis()->range();
      begin = static_cast<size_t>(std::lower_bound(x_.begin(), x_.end(), r.lower) - x_.begin());
      end = static_cast<size_t>(std::upper_bound(x_.begin(), x_.end(), r.upper) - x_.begin());
      begin = begin > 0 ? begin - 1 : 0;
      end = std::min(end + 1, x_.size());
    }
    const auto mark = [&](double x0, double x1, double y0, double y1) {
      const long n = static_cast<long>(columns.size());
      const long c0 = std::max(0L, static_cast<long>(std::floor(std::min(x0, x1) - left)));
      const long c1 = std::min(n - 1, static_cast<long>(std::ceil(std::max(x0, x1) - left)));
      for (long c = c0; c <= c1; ++c) {
        auto& col = columns[static_cast<size_t>(c)];
        col.first = std::min({col.first, y0, y1});
        col.second = std::max({col.second, y0, y1});
      }
    };
    const bool line = is_line(style_);
    QPointF last;
    bool joined = false;  // `last` is the previous point of the line
    // A long line in view is covered a block of kBlock samples at a time,
    // from the block's lowest and highest values (ascending samples only).
    const bool by_block = line && ascending_ && end - begin > 4 * columns.size();
    for (size_t i = begin; i < end; ++i) {
      if (by_block && i % kBlock == 0 && i + kBlock <= end && i / kBlock < block_lo_.size() &&
          std::isfinite(block_lo_[i / kBlock])) {
        const double x0 = keyAxis()->coordToPixel(x_[i]), x1 = keyAxis()->coordToPixel(x_[i + kBlock - 1]);
        const double y0 = valueAxis()->coordToPixel(block_lo_[i / kBlock]);
        const double y1 = valueAxis()->coordToPixel(block_hi_[i / kBlock]);
        mark(x0, x1, y0, y1);
        if (joined) mark(last.x(), x0, last.y(), y0);
        last = QPointF(x1, y1), joined = true;
        i += kBlock - 1;
        continue;
      }
      if (!std::isfinite(x_[i]) || !std::isfinite(y_[i])) {
        joined = false;
        continue;
      }
      const QPointF p = coordsToPixels(x_[i], y_[i]);
      if (!line) mark(p.x() - 4, p.x() + 4, p.y() - 4, p.y() + 4);
      else if (joined) mark(last.x(), p.x(), last.y(), p.y());
      else mark(p.x(), p.x(), p.y(), p.y());
      last = p, joined = true;
    }
  }

  double selectTest(const QPointF&, bool, QVariant*) const override { return -1; }
  bool points() const { return !is_line(style_); }
  Style style() const { return style_; }

  QCPRange getKeyRange(bool& found, QCP::SignDomain) const override {
    found = xlo_ <= xhi_;
    return found ? QCPRange(xlo_, xhi_) : QCPRange();
  }
  QCPRange getValueRange(bool& found, QCP::SignDomain, const QCPRange&) const override {
    found = ylo_ <= yhi_;
    return found ? QCPRange(ylo_, yhi_) : QCPRange();
  }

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
    if (ascending_ && end - begin > 4 * static_cast<size_t>(keyAxis()->axisRect()->width())) {
      draw_dense(painter, begin, end);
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

  // Many samples per pixel column, in ascending order: each column's first,
  // lowest, highest and last value, found by scanning the values alone.
  void draw_dense(QCPPainter* painter, size_t begin, size_t end) {
    QCPAxis* xa = keyAxis();
    QCPAxis* ya = valueAxis();
    std::vector<QPointF> pts;
    const int c0 = static_cast<int>(std::floor(xa->coordToPixel(x_[begin])));
    const int c1 = static_cast<int>(std::ceil(xa->coordToPixel(x_[end - 1])));
    size_t i = begin;
    for (int c = c0; c <= c1 && i < end; ++c) {
      const double upto = xa->pixelToCoord(c + 0.5);
      const size_t j = static_cast<size_t>(std::upper_bound(x_.begin() + static_cast<long>(i),
                                                            x_.begin() + static_cast<long>(end), upto) -
                                           x_.begin());
      if (j == i) continue;
      double lo = INFINITY, hi = -INFINITY;
      const auto scan = [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {  // NaN fails both tests and is passed over
          const double v = y_[k];
          lo = v < lo ? v : lo;
          hi = v > hi ? v : hi;
        }
      };
      // Whole blocks by their precomputed extremes, the ends sample by sample.
      const size_t first_block = (i + kBlock - 1) / kBlock, last_block = j / kBlock;
      if (first_block < last_block && last_block <= block_lo_.size()) {
        scan(i, first_block * kBlock);
        for (size_t b = first_block; b < last_block; ++b) {
          lo = std::min(lo, block_lo_[b]);
          hi = std::max(hi, block_hi_[b]);
        }
        scan(last_block * kBlock, j);
      } else {
        scan(i, j);
      }
      if (lo <= hi) {
        const double px = c;
        pts.emplace_back(px, ya->coordToPixel(std::isfinite(y_[i]) ? y_[i] : lo));
        pts.emplace_back(px, ya->coordToPixel(lo));
        pts.emplace_back(px, ya->coordToPixel(hi));
        pts.emplace_back(px, ya->coordToPixel(std::isfinite(y_[j - 1]) ? y_[j - 1] : hi));
      }
      i = j;
    }
    if (pts.size() >= 2) painter->drawPolyline(pts.data(), static_cast<int>(pts.size()));
  }

  void drawLegendIcon(QCPPainter* painter, const QRectF& rect) const override {
    painter->setPen(mPen);
    const double y = rect.center().y();
    painter->drawLine(QLineF(rect.left(), y, rect.right(), y));
  }

 private:
  std::span<const double> x_, y_;
  Style style_;
  bool ascending_ = false;
  double xlo_ = INFINITY, xhi_ = -INFINITY, ylo_ = INFINITY, yhi_ = -INFINITY;
  // Lowest and highest value of each block of kBlock samples.
  static constexpr size_t kBlock = 512;
  std::vector<double> block_lo_, block_hi_;
};

}  // namespace prismalux
