#!/usr/bin/python3
"""Writes the tray images for each device state (idle, camera, microphone, both; light and
dark trays) and the application icon as SVG, and renders the PNGs with rsvg-convert.
The outputs are committed; run this again after changing a drawing."""
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
RES = ROOT / "LoginItem" / "Resources"
ICONS = ROOT / "products" / "desktop"

INK = {"light": "#1d1d1f", "dark": "#f5f5f7"}
LIVE = {"light": "#d70015", "dark": "#ff453a"}


def tray(theme, camera, microphone):
    ink, live = INK[theme], LIVE[theme]
    what = {(False, False): "nothing in use", (True, False): "the camera in use",
            (False, True): "the microphone in use", (True, True): "both in use"}[(camera, microphone)]
    body_fill = live if camera else "none"
    body_stroke = live if camera else ink
    lens_fill = ink if not camera else ("#ffffff" if theme == "light" else "#1d1d1f")
    mic = live if microphone else ink
    return f'''<?xml version="1.0" encoding="UTF-8"?>
<!-- Tray image, {theme} tray: {what}; a device in use is drawn filled, in red. -->
<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64">
  <g stroke="{body_stroke}" stroke-width="5" stroke-linecap="round" stroke-linejoin="round" fill="{body_fill}">
    <rect x="5" y="15" width="40" height="30" rx="7"/>
    <path d="M45 25 L58 18 L58 42 L45 35 Z"/>
  </g>
  <circle cx="25" cy="30" r="8" fill="{'none' if not camera else lens_fill}" stroke="{ink if not camera else lens_fill}" stroke-width="5"/>
  <g fill="{mic}" stroke="{'#ffffff' if theme == 'light' else '#1d1d1f'}" stroke-width="{2 if microphone else 0}">
    <rect x="40" y="34" width="16" height="22" rx="8"/>
    <rect x="46" y="56" width="4" height="7"/>
  </g>
</svg>
'''


APP = '''<?xml version="1.0" encoding="UTF-8"?>
<!-- Application icon: a camera and a microphone on a shield-blue tile. -->
<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
  <rect x="4" y="4" width="120" height="120" rx="26" fill="#1f4e8c"/>
  <rect x="4" y="4" width="120" height="60" rx="26" fill="#2a64ad"/>
  <rect x="4" y="40" width="120" height="24" fill="#2a64ad"/>
  <g fill="none" stroke="#ffffff" stroke-width="8" stroke-linecap="round" stroke-linejoin="round">
    <rect x="18" y="36" width="62" height="46" rx="11"/>
    <circle cx="49" cy="59" r="12"/>
    <path d="M80 51 L104 39 L104 79 L80 67"/>
  </g>
  <g fill="#ffd34d" stroke="#1f4e8c" stroke-width="4">
    <rect x="74" y="64" width="26" height="38" rx="13"/>
  </g>
  <rect x="84" y="102" width="6" height="12" fill="#ffd34d"/>
</svg>
'''


def render(svg, png, size):
    subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-o", str(png), str(svg)],
                   check=True)


def main():
    for theme in ("light", "dark"):
        suffix = "" if theme == "light" else "-dark"
        for state, camera, microphone in (("", False, False), ("-camera", True, False),
                                          ("-microphone", False, True), ("-both", True, True)):
            name = f"statusIcon{state}{suffix}"
            svg = RES / f"{name}.svg"
            svg.write_text(tray(theme, camera, microphone))
            render(svg, RES / f"{name}.png", 64)
    ICONS.mkdir(parents=True, exist_ok=True)
    svg = ICONS / "com.kestrova.Sentrel.svg"
    svg.write_text(APP)
    for size in (48, 128):
        render(svg, ICONS / f"com.kestrova.Sentrel-{size}.png", size)
    render(svg, RES / "AppIcon.png", 128)


if __name__ == "__main__":
    main()
