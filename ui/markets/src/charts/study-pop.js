// Closing of the study pop-ups: a press outside them or Escape, except inside a dialog they opened
// (settings, report card, template name), which sits on its own veil above them.
export function outsideClose(el, anchor, onClose) {
  const inDialog = (t) => !!(t && t.closest && t.closest(".veil"));
  const onPress = (e) => {
    if (el.contains(e.target) || inDialog(e.target) || (anchor && anchor.contains(e.target))) return;
    end();
    onClose();
  };
  const onKey = (e) => {
    if (e.key !== "Escape" || document.querySelector(".veil")) return;
    end();
    onClose();
  };
  const end = () => {
    document.removeEventListener("pointerdown", onPress, true);
    document.removeEventListener("keydown", onKey, true);
  };
  document.addEventListener("pointerdown", onPress, true);
  document.addEventListener("keydown", onKey, true);
  return end;
}
