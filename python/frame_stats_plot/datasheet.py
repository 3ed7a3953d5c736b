"""The datasheet of a light series: the figures of EMVA 1288 (Release 4.0,
linear cameras), their names, units and text.

The names follow the standard's naming convention for results, so that a
result can be set beside another implementation's line by line.  A figure
is a number, or None (`n/a`) when the series cannot give it: the photon
count is unknown (R, QE and the photon-referred figures), the series never
saturates (u_y_sat, u_e_sat, u_p_sat, SNR_max, DR), there are darks at one
exposure time only (the dark current), or too few levels for the linearity
fit.  They are measured in `light_series`; this module only holds and
shows them.
"""

from __future__ import annotations

from dataclasses import dataclass, fields


@dataclass
class Datasheet:
    """The figures of a light series; units in DATASHEET_UNITS."""

    levels: int                    # bright levels of the photon transfer series
    u_y_dark: float                # mean dark signal at the series' shortest exposure
    sigma_y_dark: float            # temporal dark noise
    K: float                       # system gain
    inverse_K: float
    K_fit_min: float               # signal above dark of the lowest level in K's fit
    K_fit_max: float               # ... of the highest: at most 70 % of saturation
    K_fit_levels: int
    sigma_d: float | None          # dark noise in electrons; None below the quantisation
    u_y_sat: float | None          # mean signal at saturation (the photon transfer maximum)
    u_e_sat: float | None          # saturation capacity
    u_p_sat: float | None
    u_e_min: float                 # absolute sensitivity threshold (SNR = 1)
    u_p_min: float | None
    SNR_max: float | None
    SNR_max_dB: float | None
    SNR_max_bit: float | None
    DR: float | None
    DR_dB: float | None
    DR_bit: float | None
    LE_min: float | None           # linearity error over 5 to 95 % of saturation
    LE_max: float | None
    R: float | None                # responsivity
    QE: float | None
    u_I_mean_DN: float | None      # dark current from the dark means
    u_I_mean: float | None
    u_I_var_DN: float | None       # ... from the dark variances
    u_I_var: float | None
    DSNU1288: float
    DSNU1288_row: float
    DSNU1288_col: float
    DSNU1288_pix: float
    DSNU1288_DN: float
    DSNU1288_row_DN: float
    DSNU1288_col_DN: float
    DSNU1288_pix_DN: float
    PRNU1288: float
    PRNU1288_row: float
    PRNU1288_col: float
    PRNU1288_pix: float

    def to_dict(self) -> dict[str, float | int | None]:
        """Every figure by name, in the order of DATASHEET_NAMES."""
        return {name: getattr(self, name) for name in DATASHEET_NAMES}


DATASHEET_NAMES = tuple(f.name for f in fields(Datasheet))

DATASHEET_UNITS = {
    "levels": "levels", "u_y_dark": "DN", "sigma_y_dark": "DN", "K": "DN/e-",
    "inverse_K": "e-/DN", "K_fit_min": "DN", "K_fit_max": "DN", "K_fit_levels": "levels",
    "sigma_d": "e-", "u_y_sat": "DN", "u_e_sat": "e-", "u_p_sat": "p", "u_e_min": "e-",
    "u_p_min": "p", "SNR_max": "1", "SNR_max_dB": "dB", "SNR_max_bit": "bit", "DR": "1",
    "DR_dB": "dB", "DR_bit": "bit", "LE_min": "%", "LE_max": "%", "R": "DN/p", "QE": "%",
    "u_I_mean_DN": "DN/s", "u_I_mean": "e-/s", "u_I_var_DN": "DN/s", "u_I_var": "e-/s",
}
DATASHEET_UNITS.update({name: "e-" for name in DATASHEET_NAMES
                        if name.startswith("DSNU1288")})
DATASHEET_UNITS.update({name: "DN" for name in DATASHEET_NAMES
                        if name.startswith("DSNU1288") and name.endswith("_DN")})
DATASHEET_UNITS.update({name: "%" for name in DATASHEET_NAMES if name.startswith("PRNU1288")})

# What each figure is, for the drawing's table and --help.
DATASHEET_TITLES = {
    "levels": "bright levels", "u_y_dark": "mean dark signal", "sigma_y_dark":
    "temporal dark noise", "K": "system gain", "inverse_K": "inverse system gain",
    "K_fit_min": "K fit from", "K_fit_max": "K fit to", "K_fit_levels": "levels in K fit",
    "sigma_d": "temporal dark noise", "u_y_sat": "saturation signal", "u_e_sat":
    "saturation capacity", "u_p_sat": "saturation irradiation", "u_e_min":
    "sensitivity threshold", "u_p_min": "sensitivity threshold",
    "SNR_max": "maximum SNR", "SNR_max_dB": "maximum SNR", "SNR_max_bit": "maximum SNR",
    "DR": "dynamic range", "DR_dB": "dynamic range", "DR_bit": "dynamic range",
    "LE_min": "linearity error, min", "LE_max": "linearity error, max", "R": "responsivity",
    "QE": "quantum efficiency", "u_I_mean_DN": "dark current (means)", "u_I_mean":
    "dark current (means)", "u_I_var_DN": "dark current (variances)", "u_I_var":
    "dark current (variances)",
}
for _part, _what in (("", ""), ("_row", ", rows"), ("_col", ", columns"),
                     ("_pix", ", pixels")):
    DATASHEET_TITLES[f"DSNU1288{_part}"] = f"DSNU{_what}"
    DATASHEET_TITLES[f"DSNU1288{_part}_DN"] = f"DSNU{_what}"
    DATASHEET_TITLES[f"PRNU1288{_part}"] = f"PRNU{_what}"


def decimals(value: float) -> int:
    """Three, or as many more as give four significant digits below 1."""
    count = 3
    magnitude = abs(value)
    while 0 < magnitude < 10 ** (3 - count) and count < 12:
        count += 1
    return count


def format_value(value: float | int | None) -> str:
    """A figure as text: counts whole, others with three decimals and at
    least four significant digits (K 0.2503), or n/a."""
    if value is None:
        return "n/a"
    if isinstance(value, int):
        return str(value)
    return "%.*f" % (decimals(value), value)
