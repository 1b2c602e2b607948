// Who is who among a recording's window vectors: agglomerative clustering
// with a calibrated stopping threshold, refined by a Bayesian HMM over the
// window sequence (VBx).
//
// The method (two stages, as in the VBx recipe):
//
//  1. Average-linkage agglomerative clustering (AHC) of the windows'
//     cosines: start with every window alone and join the two groups whose
//     windows are, on average, most alike, until no two groups are more
//     alike than a threshold. The threshold comes from the model's own
//     score distribution (ScoreCalibration): a point between the mean
//     cosine of two windows of one speaker and that of two speakers. It is
//     set to split rather than join (a voice cut in two is joined again by
//     stage 2; two voices joined are never split).
//
//  2. VBx: a hidden Markov model whose states are the speakers found, each
//     window a state; a window stays with the speaker of the one before
//     with probability `loop`, and otherwise moves to a speaker drawn from
//     the speakers' prior weights. Each speaker's vector is a Gaussian
//     with a prior around the recording's mean (the between-speaker
//     spread) and the windows are Gaussian about it (the within-speaker
//     spread), both taken from the calibration. Variational Bayes
//     alternates: speaker vectors from the windows' current responsibility
//     (forward-backward), responsibilities from the vectors, and speaker
//     weights from the expected number of visits. A speaker with too
//     little evidence has its vector pulled to the prior and loses its
//     windows, so a speaker of AHC that is half of another voice, or a
//     window straddling two turns, disappears; a voice far from every
//     other keeps even one short turn, since its windows fit nothing else.
//     A change of speaker costs log(1 - loop) whether or not a pause lies
//     between the turns.
//
// Sources: F. Landini, J. Profant, M. Diez, L. Burget, "Bayesian HMM
// clustering of x-vector sequences (VBx) in speaker diarization: theory,
// implementation and analysis on standard tasks", Computer Speech &
// Language 71 (2022); M. Diez, L. Burget, S. Wang, J. Rohdin, J. Černocký,
// "Bayesian HMM based x-vector clustering for speaker diarization",
// Interspeech 2019. The update formulas are those of the first (its
// VBx.py). What differs: no PLDA is trained; the model is isotropic, its
// two variances read off the calibration (below), and the vectors are
// centred on the recording's own mean.
//
// Parameters (VbxParams), each chosen on training voices' conversations
// only (bench/diarize.py --tune, docs/scores.md), never on the held-out
// voices:
//   ahc_split  where between the two calibration means AHC stops, as a
//              share of the way from "different" (0) to "same" (1).
//   fa         acoustic scale: windows overlap and their vector
//              dimensions are not independent, so each window's
//              likelihood counts this much (VBx's Fa).
//   fb         speaker regularisation: how strongly a speaker's vector is
//              pulled to the prior (VBx's Fb); larger prunes more.
//   loop       probability that the next window has the same speaker.
//
// ScoreCalibration (score_calibration.h) is the model's: the mean cosine of two
// windows (diarization's window length) of one speaker and of two
// speakers, over many voices. docs/scores.md says how to measure it for
// another model.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speaker/score_calibration.h"

namespace speaker {

struct VbxParams {
  double ahc_split = 0.5;
  double fa = 0.5;
  double fb = 5;
  double loop = 0.8;
  int iterations = 10;
};

// Average-linkage AHC of the rows of `x` (n unit vectors of `dim` floats,
// row-major): joins while the two closest groups' mean cosine is at least
// `threshold` or there are more than `max_k` groups, and never below
// `min_k` groups (nor below one). Labels 0..k-1 in order of first
// appearance. Cost O(n^2 dim + n^3) time, O(n^2) memory: callers bound n.
std::vector<int> AverageLinkage(std::span<const float> x, int64_t dim, double threshold, int min_k, int max_k);

// The AHC threshold for a calibration: different + ahc_split * (same - different).
double AhcThreshold(const ScoreCalibration& c, const VbxParams& p);

// VBx over the window sequence `x` (n unit vectors of `dim` floats, in
// time order) from the starting labels `labels` (0..k-1, one per row).
// Returns the labels after the iterations (each window its most probable
// speaker), renumbered 0.. in order of first appearance; speakers left with
// no window are gone. Deterministic.
// REQUIRES: labels.size() == n, calibration same > different, same < 1.
std::vector<int> VbxResegment(std::span<const float> x, int64_t dim, std::span<const int> labels,
                              const ScoreCalibration& c, const VbxParams& p);

}  // namespace speaker
