function printed = mexdist_progress(name, show, clock, done, total, unit, share, printed)
%MEXDIST_PROGRESS  The drivers' progress line.
%   printed = mexdist_progress(name, show, clock, done, total, unit, share,
%   printed) shows "NAME: DONE/TOTAL UNIT, SHARE of the work, time elapsed
%   (since tic CLOCK) and about left" on one line, rewritten at most once
%   a second (PRINTED: when it was last shown, -Inf for never) and ended
%   when DONE reaches TOTAL. SHOW true or false; empty: shown once the job
%   has run 3 seconds and looks like taking 6. Users call the drivers, not
%   this function.
%
%   See also DISTORTIONDISTANCES, DISTORTIONNEIGHBOURS, RHOPATHDISTANCES.

  elapsed = toc(clock);
  finished = done == total;
  if isempty(show)
    show = ~isinf(printed) || (elapsed >= 3 && elapsed / share >= 6);
  end
  if ~show || (elapsed - printed < 1 && ~(finished && ~isinf(printed)))
    return;
  end
  fprintf('\r%s: %d/%d %s, %3.0f%% of the work, %s elapsed, about %s left', name, done, total, ...
          unit, 100 * share, clockText(elapsed), clockText(elapsed * (1 - share) / share));
  if finished
    fprintf('\n');
  end
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    fflush(stdout);
  end
  printed = elapsed;
end

function text = clockText(seconds)
  seconds = round(seconds);
  if seconds >= 3600
    text = sprintf('%d:%02d:%02d', floor(seconds / 3600), floor(mod(seconds, 3600) / 60), mod(seconds, 60));
  else
    text = sprintf('%d:%02d', floor(seconds / 60), mod(seconds, 60));
  end
end
