// Calibration files: what is written reads back bit for bit; what is not a
// usable calibration is refused with one line, never with an abort.
#include "calibration/calibration_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "calibration/polynomial_fit.h"

namespace prismalux {
namespace {

// Builds a calibration whose values are hard to store: full-precision coefficients, a NaN, quotes
// and UTF-8 in a name, and lines that differ in which fields are filled. The sine term keeps the
// quadratic from passing exactly through the four lines, so the residuals are not zero.
Calibration polynomial_calibration() {
  // Coefficients of no short decimal form, from a fit of four lines.
  const std::vector<double> px = {120.4, 260.7, 410.2, 530.9};
  std::vector<double> wl;
  for (double x : px) wl.push_back(5800 + 1.5 * x + 2e-4 * x * x + 0.01 * std::sin(x));
  const PolynomialFit fit = fit_polynomial(px, wl, 2);
  Relation r;
  // Order 2 has three coefficients. They belong to the shifted and scaled position, so x0 and
  // scale must travel with them; without these the same numbers describe another curve.
  r.coef.assign(fit.p.scaled_coef.data(), fit.p.scaled_coef.data() + 3);
  r.x0 = fit.p.shift;
  r.scale = fit.p.scale;
  // The double next above 2.3: it takes 17 significant digits to write, and with 16 it would read
  // back as 2.3.
  r.shift = 2.3000000000000003;
  Calibration c = new_calibration(r, SpectrumTable::Zero(600, 3), "lamp \"Ne\" \xc3\xa9.fits", "polynomial (mode 4)");
  c.xmin = 0, c.xmax = 599;
  for (size_t i = 0; i < px.size(); ++i)
    c.lines.push_back({px[i], i == 0 ? NAN : 0.01, wl[i], i == 1 ? "Ne I 5852" : "", wl[i] - r(px[i]), i != 2,
                       i == 2 ? "left out (dN)" : ""});
  c.rms_angstrom = 0.004;
  return c;
}

TEST(CalibrationFile, ReadsBackBitForBit) {
  const Calibration c = polynomial_calibration();
  const CalibrationRead back = parse_calibration(calibration_json(c));
  ASSERT_TRUE(back.calibration) << back.error;
  const Calibration& b = *back.calibration;
  EXPECT_EQ(b.relation.coef, c.relation.coef);
  EXPECT_EQ(b.relation.x0, c.relation.x0);
  EXPECT_EQ(b.relation.scale, c.relation.scale);
  EXPECT_EQ(b.relation.shift, c.relation.shift);
  // Exact equality is meant: a relation read from a file must give the same wavelengths as the one
  // in memory, not merely close ones.
  for (double x : {0.0, 123.456, 599.0}) EXPECT_EQ(b(x), c(x));
  EXPECT_EQ(b.rows, 600);
  // The table has three columns, the first of them the positions, which leaves two channels.
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.source, c.source);
  EXPECT_EQ(b.how, c.how);
  ASSERT_EQ(b.lines.size(), 4u);
  // JSON has no NaN, and NaN compares unequal to itself, so an unknown error needs its own way
  // through the file and its own check here.
  EXPECT_TRUE(std::isnan(b.lines[0].position_error));
  EXPECT_EQ(b.lines[1].name, "Ne I 5852");
  EXPECT_FALSE(b.lines[2].used);
  EXPECT_EQ(b.lines[3].residual, c.lines[3].residual);
  EXPECT_EQ(b.rms_angstrom, 0.004);
  EXPECT_TRUE(std::isnan(b.rms_px));
  EXPECT_FALSE(b.valid);  // a file without a valid range promises nothing
  EXPECT_TRUE(b.refused.empty());

  // Texts from a file never reach a terminal raw: control characters are
  // written as escapes.
  nlohmann::json forged = nlohmann::json::parse(calibration_json(c));
  // dump() writes the control characters as JSON escapes and parsing turns them back into raw
  // bytes, so valid JSON alone gives no protection. The reader itself replaces them: the newline
  // becomes the four characters \x0a.
  forged["source"]["file"] = "lamp\x1b[2J\n1 calibrated";
  const CalibrationRead back_forged = parse_calibration(forged.dump());
  ASSERT_TRUE(back_forged.calibration) << back_forged.error;
  EXPECT_EQ(back_forged.calibration->source, "lamp\\x1b[2J\\x0a1 calibrated");

  // An identification's valid range, and one kept although refused.
  Calibration kept = c;
  // The range has to lie inside the positions 0 to 599. The reason for refusal is stored beside it
  // and does not keep the file from being read.
  kept.valid = std::make_pair(12.5, 580.25);
  kept.refused = "the lines span 42 % of the spectrum (at least 50 % are needed)";
  const CalibrationRead back_kept = parse_calibration(calibration_json(kept));
  ASSERT_TRUE(back_kept.calibration) << back_kept.error;
  EXPECT_EQ(back_kept.calibration->valid, kept.valid);
  EXPECT_EQ(back_kept.calibration->refused, kept.refused);

  // A FITS scale (logarithmic) as well.
  Calibration log = c;
  // Starts from an empty relation so that no polynomial coefficients are left behind; the
  // wavelengths must come from the scale alone.
  log.relation = Relation{};
  log.relation.kind = Relation::Kind::Scale;
  log.relation.fits = {WavelengthScale::Kind::Log, 0.9, 3600, 11, 1};
  const CalibrationRead back_log = parse_calibration(calibration_json(log));
  ASSERT_TRUE(back_log.calibration) << back_log.error;
  for (double x : {0.0, 300.0}) EXPECT_EQ((*back_log.calibration)(x), log(x));
}

TEST(CalibrationFile, RefusesWhatIsNoUsableCalibration) {
  const nlohmann::json good = nlohmann::json::parse(calibration_json(polynomial_calibration()));
  // Changes one thing in a copy of a file that reads well, so the refusal can only come from that
  // change and the cases do not affect each other.
  const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json j = good;
    change(j);
    return j.dump();
  };
  // Coefficients run from the highest power down: {0, 0, 5000} is the constant 5000, and {1, 0,
  // 5000} is a parabola whose slope changes sign at its vertex. The valid ranges are judged
  // against the positions 0 to 599, so -5 and 900 each fall outside. The deeply nested text must
  // be turned away by its depth, before anything recurses through 100,000 levels.
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "not a prismaLux calibration file (not JSON text)"},
      {"{\"format\": \"prismaLux calibration\", \"version\": 1,", "not a prismaLux calibration file (not JSON text)"},
      {"[1, 2, 3]", "not a prismaLux calibration file"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "not a prismaLux calibration file (nested too deeply)"},
      {"SIMPLE  =                    T", "not a prismaLux calibration file (not JSON text)"},
      {with([](auto& j) { j["format"] = "something else"; }), "not a prismaLux calibration file"},
      {with([](auto& j) { j["version"] = 2; }), "made by a newer prismaLux (format version 2.0; this one reads up to 1)"},
      {with([](auto& j) { j["relation"]["coefficients"] = nlohmann::json::array(); }), "its relation has no coefficients"},
      {with([](auto& j) { j["relation"]["coefficients"][0] = "1.5"; }),
       "a coefficient of its relation is not a finite number"},
      {with([](auto& j) { j["relation"]["coefficients"][1] = nullptr; }),
       "a coefficient of its relation is not a finite number"},
      {with([](auto& j) { j["relation"]["scale"] = 0; }), "the scale of its relation is not positive"},
      {with([](auto& j) { j["relation"]["kind"] = "spline"; }), "its relation is of an unknown kind \"spline\""},
      {with([](auto& j) { j["relation"].erase("x0"); }), "\"x0\" is missing"},
      {with([](auto& j) { j["relation"]["coefficients"] = {0.0, 0.0, 5000.0}; }),
       "the relation gives one wavelength (5000.0 A) to every sample: its dispersion is zero."},
      {with([](auto& j) { j["relation"]["coefficients"] = {1.0, 0.0, 5000.0}; }),
       "the dispersion of the relation changes sign near pixel"},
      {with([](auto& j) { j["range"] = {{"min", 10}, {"max", 5}}; }), "its range of positions is empty"},
      {with([](auto& j) { j["source"]["rows"] = 0.5; }), "its source's row count is not a whole number of rows"},
      {with([](auto& j) { j["medium"] = "vacuum"; }), "its wavelengths are in vacuum, not in air"},
      {with([](auto& j) { j["lines"][0]["wavelength"] = "H-alpha"; }), "\"wavelength\" is not a number"},
      {with([](auto& j) { j["lines"] = 5; }), "\"lines\" is not a list"},
      {with([](auto& j) { j["valid"] = {{"min", 300}, {"max", 200}}; }), "its valid range is empty or outside"},
      {with([](auto& j) { j["valid"] = {{"min", -5}, {"max", 200}}; }), "its valid range is empty or outside"},
      {with([](auto& j) { j["valid"] = {{"min", 5}, {"max", 900}}; }), "its valid range is empty or outside"},
      {with([](auto& j) { j["valid"] = {{"min", 5}, {"max", nullptr}}; }), "\"max\" is not a number"},
      {with([](auto& j) { j["valid"] = 7; }), "\"valid\" is not a range"},
      {with([](auto& j) { j["lines"][0]["shift_kind"] = "trough"; }), "a line's \"shift_kind\" is neither"},
      {with([](auto& j) { j["lines"][0]["shift_neighbour"] = 0; }), "a line's \"shift_neighbour\" is 0"},
      {with([](auto& j) { j["range"] = {{"min", 0}, {"max", 1e10}}; }), "its range of positions (0.0 - 10000000000.0) is absurd"},
  };
  for (const auto& c : cases) {
    const CalibrationRead r = parse_calibration(c.text);
    EXPECT_FALSE(r.calibration) << c.error;
    // The expected text need only begin the message, so a case may stop before a part that varies,
    // such as the pixel where the slope changes sign.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
  // A file that cannot be opened gives the system's own message without the path, so a caller that
  // wants the name shown has to add it.
  EXPECT_EQ(read_calibration_file("/nonexistent/lamp.cal").error, "No such file or directory");
}

// The sentence is put together as how, " of " and the source, then the clause passed in, which
// brings its own leading comma.
TEST(CalibrationFile, HowItWasAppliedIsOneSentence) {
  Calibration c = polynomial_calibration();
  c.source = "lamp.csv";
  c.how = "lamp lines identified in the list Ne,Ar: 31 lines (prismalux identify)";
  EXPECT_EQ(applied_how(c, ", from night1.cal (mode 7)"),
            "lamp lines identified in the list Ne,Ar: 31 lines (prismalux identify) of lamp.csv, from night1.cal (mode 7)");
  // A remark on validity that begins with "; valid" moves behind the inserted source and clause.
  // Appended at the very end instead, they would read as part of "extrapolated beyond".
  c.how += "; valid 3834.04 - 6965.37 A, extrapolated beyond";
  EXPECT_EQ(applied_how(c, ", from night1.cal, shifted by 1.2 px (prismalux apply)"),
            "lamp lines identified in the list Ne,Ar: 31 lines (prismalux identify) of lamp.csv, from night1.cal, shifted "
            "by 1.2 px (prismalux apply); valid 3834.04 - 6965.37 A, extrapolated beyond");
}

}  // namespace
}  // namespace prismalux
