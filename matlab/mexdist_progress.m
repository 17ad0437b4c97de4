function printed = mexdist_progress(name, clock, show, share, printed, note, before)
%MEXDIST_PROGRESS  The progress line of a big-job driver.
%   printed = mexdist_progress(name, clock, show, share, printed, note, before)
%   shows the share of the work done, the time elapsed since tic CLOCK and
%   the time left, on one line rewritten at most once a second and ended
%   when the job is; PRINTED is when it last showed (-Inf: never), BEFORE
%   the share found done when the call began, NOTE a text after the share.
%   SHOW true or false asks for it or not; unasked ([]), it shows once the
%   job has run 3 seconds and looks like taking 6. Part of
%   MEXDIST_RUN_PIECES.
%
%   See also MEXDIST_RUN_PIECES.

  elapsed = toc(clock);
  finished = share >= 1;
  if isempty(show)
    show = ~isinf(printed) || (elapsed >= 3 && elapsed / max(share - before, eps) >= 6);
  end
  if ~show || (elapsed - printed < 1 && ~(finished && ~isinf(printed)))
    return;
  end
  % The time left from the work done in this call, not that found done.
  fprintf('\r%s: %3.0f%% of the work%s, %s elapsed, about %s left', name, 100 * share, note, ...
          clockText(elapsed), clockText(elapsed * (1 - share) / max(share - before, eps)));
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
