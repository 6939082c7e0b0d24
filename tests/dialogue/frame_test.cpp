// A camera frame loaded in the menu: at a terminal its spectrum is offered,
// shown on the frame and extracted; piped, loading stays as it was.
#include "dialogue/frame.h"

#include <gtest/gtest.h>

#include "extraction/trace.h"
#include "input/frame_file.h"
#include "../../examples/synthetic_frame.h"
#include "support/scripted.h"
#include "support/scripted_editor.h"

namespace prismalux {
namespace {

using testing::Harness;

const std::string kStar = std::string(PRISMALUX_SOURCE_DIR) + "/examples/star-frame.fits";

TEST(FrameDialogue, AtATerminalTheFrameIsShownTheApertureMarkedAndTheSpectrumExtracted) {
  const Frame f = load_frame(kStar);
  const Trace t = find_trace(f);
  ASSERT_TRUE(t.error.empty());
  const double c = t.centre(300);
  Harness h;
  testing::ScriptedEditor editor({"y", "0", "y"});
  h.io.use_line_editor(&editor);
  // The aperture marked from 6 px below the trace to 9 px above it.
  h.plots.scripts.push_back(testing::click_at(1, 300, c - 6) + testing::click_at(3, 300, c + 9));
  h.run({kStar});
  const std::string out = h.output();
  ASSERT_EQ(editor.prompts.at(0), "This is a 2-D image: extract its spectrum? (y/n) ");
  EXPECT_NE(out.find("Extracted: sum over 15.0 px across a trace along the rows"), std::string::npos) << out;
  ASSERT_GE(h.plots.windows.size(), 2u);
  EXPECT_EQ(h.plots.windows[0].image_width, 1024);
  EXPECT_EQ(h.plots.windows[0].image_height, 256);
  // The edges drawn where they were clicked, along the trace.
  const auto edges = h.plots.windows[0].live(Style::RedDashed);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_NEAR(edges[0]->y[0], t.centre(0) - 6, 1e-9);
  EXPECT_NEAR(edges[1]->y[0], t.centre(0) + 9, 1e-9);
  EXPECT_EQ(h.plots.windows[1].title, "star-frame.fits: the extracted spectrum");
  EXPECT_EQ(h.s.ws.dat0.rows(), 1024);
  EXPECT_EQ(channel_count(h.s.ws.dat0), 1);
  EXPECT_EQ(h.s.ws.noise.rows(), 1024);
  EXPECT_FALSE(h.s.ws.calibrated());
}

TEST(FrameDialogue, AnsweringNoOrPipedInputLoadsAsBefore) {
  {
    Harness h;
    testing::ScriptedEditor editor({"n", "", "0", "y"});
    h.io.use_line_editor(&editor);
    h.run({kStar});
    EXPECT_NE(h.output().find("2D images are not supported!"), std::string::npos) << h.output();
    EXPECT_EQ(h.s.ws.dat0.rows(), 0);
  }
  Harness piped("\n0\n");
  piped.run({kStar});
  EXPECT_EQ(piped.output().find("extract"), std::string::npos) << piped.output();
  EXPECT_NE(piped.output().find("2D images are not supported!\n"), std::string::npos) << piped.output();
  EXPECT_TRUE(piped.plots.windows.empty());
}

TEST(FrameDialogue, OfSeveralSpectraTheUserPicksOne) {
  // Two stars on one frame: the fainter one taken when asked for.
  testing::TempDir dir;
  synthetic::Setup s;
  s.tilt_degrees = 0, s.curvature = 0, s.centre = 60;
  synthetic::Made bright = synthetic::make(s, [](int, double) { return 9000.0; });
  s.centre = 190, s.sky = 0;
  const synthetic::Made faint = synthetic::make(s, [](int, double) { return 3000.0; });
  for (size_t i = 0; i < bright.frame.pixels.size(); ++i) bright.frame.pixels[i] += faint.frame.pixels[i];
  Harness h;
  testing::ScriptedEditor editor({"7", "2"});
  h.io.use_line_editor(&editor);
  ASSERT_TRUE(extract_frame(h.s, bright.frame, "field.fits"));
  EXPECT_NE(h.output().find("Please type a number from 1 to 2, or press Enter."), std::string::npos) << h.output();
  EXPECT_NE(h.output().find("y = 190.0 ... 190.0 ... 190.0, order 2, width sigma 2.0 px, spectrum 2 of 2"), std::string::npos) << h.output();
  EXPECT_NEAR(h.s.ws.dat0(500, 1), 3000, 3);
}

}  // namespace
}  // namespace prismalux
