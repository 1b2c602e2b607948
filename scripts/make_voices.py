#!/usr/bin/python3
"""Makes the synthetic voice corpus the stand-in speaker model is fitted on
and judged by.

Training voices (56), the only ones the stand-in is fitted on:
  espeak-<v>        espeak-ng's en-us+<v> for v in m1 … m7, f1 … f5 and the
                    named variants in ESPEAK_TRAIN (they change pitch and
                    formants, so they act as different speakers)
  flite-kal16, flite-awb, flite-rms, flite-slt
                    flite's voices, made from recordings of four people
  festival-ked, festival-kal, festival-slt
                    festival's kdlpc16k and kallpc16k diphone voices and its
                    us-slt-hts voice
Held-out voices (18), never used to fit anything:
  espeak-<v>        the en-us+ variants in ESPEAK_HELDOUT, none of them in
                    the training list
  festival-pc, festival-lp
                    festival's Italian diphone voices (itapc16k, italp16k),
                    another engine and two other people, reading the same
                    English sentences with Italian letter-to-sound rules

Sentences: the 20 in SENTENCES below, the same for every voice.

Layout under the output directory (normally .deps/voices):
  <voice>/s<NN>.wav   sentence NN (00-19) in that voice; 16 kHz mono 16-bit
                      PCM WAV, peak-normalised to -3 dBFS
  voices.tsv          one line per clip: voice, sentence number, path
                      relative to the directory, voice split, sentence split
  STAMP               digest of this script; a different one remakes all

Sentence split, fixed: s00-s13 "train" (fit; enrolment for identification),
s14-s19 "heldout" (never fitted; the test clips).

Deterministic: the engines and sox (no dither) give the same bytes each run.
A second run with the same script does nothing.
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "A large fawn jumped quickly over white zinc boxes in the yard.",
    "We will meet at the old station when the morning train arrives.",
    "Seven silver spoons were left on the kitchen table after dinner.",
    "The weather turned cold and the children ran back into the house.",
    "My grandfather planted apple trees along the northern wall.",
    "Nobody expected the little boat to cross the harbour before noon.",
    "She measured the flour twice and then poured it into the bowl.",
    "Bright yellow lights flickered above the empty parking lot.",
    "He wrote a short letter and sealed it with a drop of wax.",
    "The museum opens at nine and closes early on public holidays.",
    "Heavy rain fell all night, filling the ditches by the road.",
    "Our neighbour keeps three goats and a very noisy rooster.",
    "The pilot checked the engines twice before the long flight.",
    "Fresh bread smells wonderful on a quiet Sunday morning.",
    "They painted the fence blue and the door a deep shade of red.",
    "A gentle breeze carried the sound of bells across the valley.",
    "Could you tell me the way to the nearest public library?",
    "Four hungry ducks waited patiently beside the frozen pond.",
]
TRAIN_SENTENCES = 14  # s00 … s13; the rest are held out

ESPEAK_TRAIN = ([f"m{i}" for i in range(1, 8)] + [f"f{i}" for i in range(1, 6)] + [
    "Alicia", "Andrea", "antonio", "aunty", "boris", "Denis", "Diogo", "ed", "Gene", "Gene2",
    "gustave", "Henrique", "Hugo", "iven", "iven2", "iven3", "iven4", "Jacky", "john",
    "kaukovalta", "marcelo", "Marco", "Mario", "max", "Michael", "michel", "miguel", "Mike",
    "Nguyen", "pablo", "paul", "pedro", "quincy", "rob", "sandro", "shelby", "victor"])
FLITE = ["kal16", "awb", "rms", "slt"]
# festival voice name -> the Scheme call that selects it
FESTIVAL = {"ked": "voice_ked_diphone", "kal": "voice_kal_diphone",
            "slt": "voice_cmu_us_slt_arctic_hts",
            "pc": "voice_pc_diphone", "lp": "voice_lp_diphone"}
ESPEAK_HELDOUT = ["m8", "adam", "Andy", "Annie", "anika", "belinda", "benjamin",
                  "david", "edward", "grandpa", "linda", "norbert", "robert", "steph", "travis", "zac"]
HELDOUT_VOICES = {f"espeak-{v}" for v in ESPEAK_HELDOUT} | {"festival-pc", "festival-lp"}


def voices() -> list[str]:
    return ([f"espeak-{v}" for v in ESPEAK_TRAIN + ESPEAK_HELDOUT] +
            [f"flite-{v}" for v in FLITE] + [f"festival-{v}" for v in FESTIVAL])


def sentence_split(n: int) -> str:
    return "train" if n < TRAIN_SENTENCES else "heldout"


def voice_split(voice: str) -> str:
    return "heldout" if voice in HELDOUT_VOICES else "train"


def convert(raw: str, out: str) -> None:
    """Any WAV to 16 kHz mono 16-bit, peak at -3 dBFS, no dither."""
    subprocess.run(["sox", "-q", "-D", raw, "-r", "16000", "-c", "1", "-b", "16",
                    "-e", "signed-integer", out, "gain", "-n", "-3"], check=True)


def synthesise(voice: str, tmp: str) -> list[str]:
    """Writes the raw clips of one voice into tmp; returns their paths."""
    engine, name = voice.split("-", 1)
    raws = [os.path.join(tmp, f"raw{n:02d}.wav") for n in range(len(SENTENCES))]
    if engine == "festival":
        # One festival process for all sentences: it starts slowly.
        script = [f"({FESTIVAL[name]})"]
        for text, raw in zip(SENTENCES, raws):
            script.append(f'(utt.save.wave (utt.synth (Utterance Text "{text}")) "{raw}" \'riff)')
        path = os.path.join(tmp, "say.scm")
        with open(path, "w") as f:
            f.write("\n".join(script) + "\n")
        # The Italian voices name each English diphone they lack on stderr.
        subprocess.run(["festival", "-b", path], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return raws
    for text, raw in zip(SENTENCES, raws):
        if engine == "espeak":
            cmd = ["espeak-ng", "-v", f"en-us+{name}", "-w", raw, text]
        else:
            cmd = ["flite", "-voice", name, "-t", text, "-o", raw]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return raws


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("out", help="corpus directory, e.g. .deps/voices")
    args = ap.parse_args()
    with open(os.path.abspath(__file__), "rb") as f:
        stamp = hashlib.sha256(f.read()).hexdigest()
    out = os.path.abspath(args.out)
    try:
        with open(os.path.join(out, "STAMP")) as f:
            if f.read().strip() == stamp:
                return 0
    except OSError:
        pass
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    # Everything is made in a sibling directory and renamed into place at
    # the end: an interrupted run leaves no half corpus under the final name.
    work = tempfile.mkdtemp(prefix=".voices.", dir=parent)
    try:
        def make(voice: str) -> list[str]:
            lines = []
            with tempfile.TemporaryDirectory(dir=work) as tmp:
                raws = synthesise(voice, tmp)
                os.makedirs(os.path.join(work, voice))
                for n, raw in enumerate(raws):
                    rel = f"{voice}/s{n:02d}.wav"
                    convert(raw, os.path.join(work, rel))
                    lines.append(f"{voice}\t{n}\t{rel}\t{voice_split(voice)}\t{sentence_split(n)}\n")
            return lines

        # One voice per core at a time; each writes only its own directory,
        # and the lines come back in the order of voices(), so the corpus is
        # the same whatever the timing.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            lines = [line for part in pool.map(make, voices()) for line in part]
        with open(os.path.join(work, "voices.tsv"), "w") as f:
            f.writelines(lines)
        with open(os.path.join(work, "STAMP"), "w") as f:
            f.write(stamp + "\n")
        if os.path.exists(out):
            shutil.rmtree(out)
        os.rename(work, out)
    except (subprocess.CalledProcessError, OSError) as e:
        shutil.rmtree(work, ignore_errors=True)
        if isinstance(e, subprocess.CalledProcessError):
            what = f"{' '.join(e.cmd[:3])} … failed with status {e.returncode}"
        else:
            what = str(e)
        print(f"make_voices.py: {what} (scripts/setup.sh installs espeak-ng, flite, "
              "festival and sox)", file=sys.stderr)
        return 1
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
