// The example host's steps, one per family; each names the functions it needs.
export default function register(step, tovran) {
  step('Module vocabulary', [], async () => {
    console.log(Object.keys(tovran).join(', ') || '(no families yet)');
  });
}
