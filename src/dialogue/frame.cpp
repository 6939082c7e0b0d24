/*
 * Reduces an image frame to a spectrum table: find the trace, extract once to get a proposed
 * aperture, let the user move its edges over the picture, then extract again with the edges as
 * left. The clicks only change the options, the drawing and the caption; the second extraction
 * gives the result. The workspace is written at the very end, so a failure on the way leaves dat0
 * as it was.
 */
#include "dialogue/frame.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "dialogue/plot.h"
#include "extraction/extract.h"

namespace prismalux {

// Gives each pixel a brightness from 0 to 1 for display; the extraction works on the frame itself.
// Channels lie one after another in `pixels`, n values each, and are summed. A sum that is not
// finite becomes 0.
std::vector<float> stretched(const Frame& f) {
  const size_t n = static_cast<size_t>(f.width) * static_cast<size_t>(f.height);
  std::vector<float> sum(n, 0.f);
  for (int c = 0; c < f.channels; ++c)
    for (size_t i = 0; i < n; ++i) sum[i] += f.pixels[static_cast<size_t>(c) * n + i];
  std::vector<float> sample;
  // Limits the sorting on large frames: 2,000,000 pixels are sampled at every 10th.
  const size_t step = std::max<size_t>(1, n / 200000);
  for (size_t i = 0; i < n; i += step)
    if (std::isfinite(sum[i])) sample.push_back(sum[i]);
  if (sample.empty()) return std::vector<float>(n, 0.f);
  std::sort(sample.begin(), sample.end());
  // The median serves as black and the 99.8% point as white, so a few very bright pixels do not
  // darken the rest.
  const double lo = sample[sample.size() / 2], hi = sample[static_cast<size_t>(0.998 * static_cast<double>(sample.size() - 1))];
  // With lo = 100 and hi = 1100, soft is 20 and top is asinh(50) = 4.61; a pixel of 200 gives
  // asinh(5) / 4.61 = 0.50, so faint light stays visible. The lower bounds keep both divisors
  // above zero on a flat frame.
  const double soft = std::max((hi - lo) * 0.02, 1e-12), top = std::asinh(std::max(hi - lo, soft) / soft);
  for (float& v : sum)
    v = std::isfinite(v) ? static_cast<float>(std::clamp(std::asinh(std::max(v - lo, 0.0) / soft) / top, 0.0, 1.0)) : 0.f;
  return sum;
}

namespace {

// The curve at `offset` across from the trace, in frame coordinates.
struct Curve {
  std::vector<double> x, y;
};
Curve along_trace(const Frame& f, const Trace& t, double offset) {
  Curve c;
  const long n = along_size(f, t);
  // Thins long traces: 4000 positions are drawn at every 10th, and fewer than 800 at each one.
  for (long u = 0; u < n; u += std::max<long>(1, n / 400)) {
    const double across = t.centre(static_cast<double>(u)) + offset;
    (t.along_rows ? c.x : c.y).push_back(static_cast<double>(u));
    (t.along_rows ? c.y : c.x).push_back(across);
  }
  return c;
}

}  // namespace

bool extract_frame(Session& s, Frame f, const std::string& name) {
  for (const auto& note : f.notes) s.io.print("Note: " + note + ".");
  if (f.gamma_encoded)
    s.io.print("Note: an 8-bit image file is gamma-encoded: line positions are right, intensities are not linear.");
  Trace t = find_trace(f);
  // Several spectra (a slitless field): the brightest, or the one asked for.
  while (t.error.empty() && t.spectra > 1 && s.io.interactive()) {
    const std::string answer(trim(s.io.ask("The frame shows " + std::to_string(t.spectra) +
                                           " spectra; the brightest is taken. Another (2-" + std::to_string(t.spectra) +
                                           ", brightest first), or Enter: ")));
    if (answer.empty()) break;
    const auto k = parse_whole(answer);
    if (!k || *k < 1 || *k > t.spectra) {
      s.io.print("Please type a number from 1 to " + std::to_string(t.spectra) + ", or press Enter.");
      continue;
    }
    // The choice is made once; an error from this second search is caught by the check after the
    // loop.
    t = find_trace(f, static_cast<int>(*k));
    break;
  }
  if (!t.error.empty()) {
    s.io.print("No spectrum found on the frame: " + t.error + ".");
    s.io.wait_enter();
    return false;
  }
  ExtractOptions o;
  Extraction e = extract(f, t, o);
  if (!e.error.empty()) {
    s.io.print("Cannot extract the spectrum: " + e.error + ".");
    s.io.wait_enter();
    return false;
  }
  // The edges must be set before the window opens, because draw_aperture and the click handler
  // dereference them.
  o.edges = std::make_pair(e.low_edge, e.high_edge);
  {
    const std::vector<float> picture = stretched(f);
    auto win = s.plots.open();
    win->file_name(file_part(name));
    win->title(file_part(name) + ": the spectrum's trace, aperture and background");
    win->image(picture, f.width, f.height);
    win->xlabel("x (px)");
    win->ylabel("y (px)");
    const Curve centre = along_trace(f, t, 0);
    win->draw(centre.x, centre.y, Style::GreenDashed, "trace");
    // The aperture's edges and the bands beside them, drawn again after
    // each click.
    std::vector<Curve> curves(6);
    std::vector<DrawingHandle> handles;
    // The old curves are removed first, or each click would add another set. Clicks may put the
    // first edge above the second, so they are sorted here. With edges at -5 and 5, a gap of 3 and
    // a band of 10, the background runs from -18 to -8 and from 8 to 18.
    const auto draw_aperture = [&] {
      for (const DrawingHandle h : handles) win->remove(h);
      handles.clear();
      const double lo = std::min(o.edges->first, o.edges->second), hi = std::max(o.edges->first, o.edges->second);
      curves = {along_trace(f, t, lo), along_trace(f, t, hi), along_trace(f, t, lo - e.gap),
                along_trace(f, t, lo - e.gap - e.band), along_trace(f, t, hi + e.gap), along_trace(f, t, hi + e.gap + e.band)};
      for (size_t k = 0; k < curves.size(); ++k)
        handles.push_back(win->draw(curves[k].x, curves[k].y, k < 2 ? Style::RedDashed : Style::Green,
                                    k == 0 ? "aperture" : k == 2 ? "background" : ""));
      // A copy with the current edges lets the caption follow the clicks while `e` keeps the first
      // extraction's values.
      Extraction shown = e;
      shown.half_width = 0.5 * (hi - lo), shown.low_edge = lo, shown.high_edge = hi;
      win->caption(extraction_how(f, t, shown, o));
    };
    draw_aperture();
    win->hint("Enter, q or closing accepts; left click: one edge of the aperture, right click: the other");
    win->on_press([&](const MouseEvent& ev) {
      if (!ev.x || !ev.y || (ev.button != 1 && ev.button != 3)) return;
      // The click becomes an offset from the trace at that position: on a trace along the rows, y
      // = 212 where the centre is 205 sets the edge to +7 along the whole trace.
      const double u = t.along_rows ? *ev.x : *ev.y, v = t.along_rows ? *ev.y : *ev.x;
      (ev.button == 1 ? o.edges->first : o.edges->second) = v - t.centre(u);
      draw_aperture();
      win->replot();
    });
    win->show();
  }
  e = extract(f, t, o);
  if (!e.error.empty()) {
    s.io.print("Cannot extract the spectrum: " + e.error + ".");
    s.io.wait_enter();
    return false;
  }
  const std::string how = extraction_how(f, t, e, o);
  s.io.print("Extracted: " + how + ".");
  if (!e.saturated.empty()) s.io.print("Saturated pixels in the aperture at " + std::to_string(e.saturated.size()) +
                                       " stretch(es) of positions, the first at " + std::to_string(e.saturated.front().first) + ".");
  // Has to precede the moves below, which empty e.table.
  plot(s, e.table, std::nullopt, file_part(name) + ": the extracted spectrum", false);
  Workspace& ws = s.ws;
  ws.dat0 = std::move(e.table);
  ws.noise = std::move(e.noise);
  ws.fits_cards = std::move(f.cards);
  return true;
}

}  // namespace prismalux
