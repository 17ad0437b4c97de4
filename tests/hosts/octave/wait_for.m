function ok = wait_for(condition, seconds)
% WAIT_FOR  Polls CONDITION() every 0.1 s until it is true (returns true)
% or SECONDS have passed (returns false).
  clock = tic;
  ok = condition();
  while ~ok && toc(clock) < seconds
    pause(0.1);
    ok = condition();
  end
end
