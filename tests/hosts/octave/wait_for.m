function ok = wait_for(condition, seconds)
% WAIT_FOR  Polls condition() every 0.1 s until it holds or seconds pass;
% returns whether it held.
  clock = tic;
  ok = condition();
  while ~ok && toc(clock) < seconds
    pause(0.1);
    ok = condition();
  end
end
